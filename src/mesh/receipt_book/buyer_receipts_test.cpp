/*
 * Exercises the receipt file in a fresh temporary folder per case, through normal use, damaged
 * contents and a write that cannot succeed. A second BuyerReceiptFile on the same folder plays the
 * part of the next run, since it starts with an empty list and can know only what reached the
 * disk.
 */
#include "mesh/receipt_book/buyer_receipts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "util/test_tempdir.hpp"

namespace velk::mesh {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The amounts and signatures follow from seq: 2 gives 20, 40 and 6 with "hs2" and "bs2". Equal
// arguments therefore give equal receipts, and another seq gives a different one.
SignedReceipt countersigned(std::string reservation, std::uint32_t seq) {
  return SignedReceipt{Receipt{std::move(reservation), "chat", seq, 10 * seq, 20 * seq, 3 * seq, 1'700'000'000},
                       "host", "hs" + std::to_string(seq), "buyer", "bs" + std::to_string(seq)};
}

TEST(BuyerReceiptFile, KeepsReceiptsUntilConfirmedAndAcrossRuns) {
  util::testing::TempDir dir;
  BuyerReceiptFile file(dir.path());
  auto none = file.load();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty()) << "no file yet";
  // Loading alone must not create the file.
  EXPECT_FALSE(fs::exists(file.path()));

  const auto a = countersigned("res-1", 1), b = countersigned("res-1", 2), c = countersigned("res-2", 1);
  ASSERT_TRUE(file.add(a));
  ASSERT_TRUE(file.add(b));
  ASSERT_TRUE(file.add(c));
  EXPECT_TRUE(read_file(file.path()).starts_with(R"([{"receipt":{"reservation":"res-1","chat":"chat","seq":1,)"))
      << read_file(file.path());

  // Only what the cloud confirmed leaves; a receipt it never got stays, in order.
  ASSERT_TRUE(file.confirm({a, c}));
  // b shares its reservation with a and differs in seq, so this also shows that confirming goes by
  // the whole receipt.
  EXPECT_EQ(file.kept(), std::vector<SignedReceipt>{b});

  BuyerReceiptFile next_run(dir.path());
  auto loaded = next_run.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::vector<SignedReceipt>{b});
  EXPECT_EQ(next_run.kept(), std::vector<SignedReceipt>{b});
  ASSERT_TRUE(next_run.confirm({b}));
  // Confirming the last receipt leaves an empty array and does not delete the file.
  EXPECT_EQ(read_file(file.path()), "[]");
  // Confirming what is not kept writes nothing.
  fs::remove(file.path());
  // With the file removed beforehand, any write would show by bringing it back.
  ASSERT_TRUE(next_run.confirm({a}));
  EXPECT_FALSE(fs::exists(file.path()));
}

TEST(BuyerReceiptFile, AnUnreadableFileIsSetAsideNeverEmptied) {
  // Three kinds of damage: text that does not parse, a record lacking fields, and valid JSON of
  // the wrong shape.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"not JSON", "{{{"},
      {"a receipt without signatures", R"([{"receipt":{"reservation":"r","chat":"c","seq":1,"prompt":1,"answer":1,"cost":1,"ts":1}}])"},
      {"an object", R"({"receipts":[]})"},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    util::testing::TempDir dir;
    BuyerReceiptFile file(dir.path());
    // The temporary stream closes at the end of this statement, so the text is on disk before load
    // reads it.
    std::ofstream(file.path()) << text;
    auto loaded = file.load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("set aside"), std::string::npos) << loaded.error();
    EXPECT_FALSE(fs::exists(file.path()));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) aside.push_back(e.path());
    // One entry means the damaged file was moved, with neither a copy nor a new file beside it.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), text) << "the damaged file is kept whole";

    // New receipts go to a new file; the one set aside is left alone.
    ASSERT_TRUE(file.add(countersigned("res-9", 1)));
    EXPECT_EQ(read_file(aside[0]), text);
    EXPECT_TRUE(fs::exists(file.path()));
  }
}

TEST(BuyerReceiptFile, AFailedSaveKeepsTheReceiptForTheNextSave) {
  util::testing::TempDir dir;
  BuyerReceiptFile file(dir.path());
  ASSERT_TRUE(file.load());
  // A folder in the file's place makes every write fail.
  fs::create_directories(file.path() / "blocker");
  const auto a = countersigned("res-1", 1), b = countersigned("res-1", 2);
  ::testing::internal::CaptureStderr();
  auto failed = file.add(a);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_NE(log.find("[VELK][MESH] Quittungen des Käufers nicht gespeichert: "), std::string::npos) << log;
  EXPECT_EQ(file.kept(), std::vector<SignedReceipt>{a});

  fs::remove_all(file.path());
  // Adding b writes the whole list, so a reaches the disk too, ahead of b.
  ASSERT_TRUE(file.add(b));
  BuyerReceiptFile next_run(dir.path());
  auto loaded = next_run.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (std::vector<SignedReceipt>{a, b}));
}

}  // namespace
}  // namespace velk::mesh
