#include "util/keep_copy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/test_tempdir.hpp"

namespace velk::util {
namespace {
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(KeepCopy, KeepsEachDamageOnceAndNeverReplacesAnEarlierCopy) {
  testing::TempDir tmp;
  const fs::path base = tmp.path() / "sub" / "a.json.damaged";
  // The first copy makes the folder.
  auto first = keep_copy(base, "broken one");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, base);
  // The same bytes again: the copy already there.
  bool made = true;
  EXPECT_EQ(keep_copy(base, "broken one", &made).value(), base);
  EXPECT_FALSE(made);
  EXPECT_EQ(keep_copy(base, "broken three", &made).value(), fs::path(base.string() + ".1"));
  EXPECT_TRUE(made);
  fs::remove(base.string() + ".1");
  // Other bytes: the next free name; the first copy stays as it was.
  EXPECT_EQ(keep_copy(base, "broken two").value(), fs::path(base.string() + ".1"));
  EXPECT_EQ(read_file_bytes(base).value(), "broken one");
  EXPECT_EQ(read_file_bytes(base.string() + ".1").value(), "broken two");
  // Either earlier copy is found again by its bytes; a name taken by a folder is passed over.
  EXPECT_EQ(keep_copy(base, "broken one").value(), base);
  fs::create_directory(base.string() + ".2");
  EXPECT_EQ(keep_copy(base, std::string("\xff\x00 bin", 6)).value(), fs::path(base.string() + ".3"));
  EXPECT_EQ(read_file_bytes(base.string() + ".3").value(), std::string("\xff\x00 bin", 6));
}

TEST(KeepCopy, ReadsOnlyRegularFiles) {
  testing::TempDir tmp;
  put(tmp.path() / "f", "x");
  EXPECT_EQ(read_file_bytes(tmp.path() / "f").value(), "x");
  EXPECT_FALSE(read_file_bytes(tmp.path() / "missing"));
  EXPECT_FALSE(read_file_bytes(tmp.path()));
  fs::create_symlink(tmp.path() / "f", tmp.path() / "link");
  EXPECT_FALSE(read_file_bytes(tmp.path() / "link"));
}

TEST(KeepCopy, SaysWhyNoCopyCouldBeMade) {
  testing::TempDir tmp;
  put(tmp.path() / "file", "x");
  // A folder that cannot be made: its place is a file.
  auto copy = keep_copy(tmp.path() / "file" / "copy", "bytes");
  ASSERT_FALSE(copy);
  EXPECT_FALSE(copy.error().empty());
}

}  // namespace
}  // namespace velk::util
