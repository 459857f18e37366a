#include "llm_client/paid_spend.hpp"

#include "llm_client/clock_testing.hpp"
#include "util/test_tempdir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace velk::llm_client {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PaidSpendTest : public ::testing::Test {
 protected:
  util::testing::TempDir dir;
  fs::path file = dir.path() / "paid_spend.json";
  ManualClock clock{utc_ms(2025, 3, 7, 12)};
};

TEST_F(PaidSpendTest, MissingFileStartsAtZeroAndWritesNothing) {
  PaidSpend s = load_paid_spend(file);
  EXPECT_EQ(s.month, "2025-03");
  EXPECT_EQ(s.day, "2025-03-07");
  EXPECT_EQ(s.spent_usd, 0.0);
  EXPECT_FALSE(s.damaged_copy);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PaidSpendTest, RollOverByMonthAndDay) {
  struct Case {
    const char* file;
    double spent;
    double day_spent;
    std::uint64_t requests;
    const char* day;
  } cases[] = {
      // Last month: everything starts again.
      {R"({"month":"2025-02","spent_usd":12.5,"requests":4,"day":"2025-02-28","day_spent_usd":1.0})", 0, 0, 0,
       "2025-03-07"},
      // Earlier today: all counters stay.
      {R"({"month":"2025-03","spent_usd":3.0,"requests":2,"day":"2025-03-07","day_spent_usd":1.5})", 3.0, 1.5, 2,
       "2025-03-07"},
      // Yesterday: only the day's amount is cleared.
      {R"({"month":"2025-03","spent_usd":3.0,"requests":2,"day":"2025-03-06","day_spent_usd":1.5})", 3.0, 0, 2,
       "2025-03-07"},
      // Only two keys: the rest take their zero values, the day becomes today.
      {R"({"month":"2025-03","spent_usd":3})", 3.0, 0, 0, "2025-03-07"},
      // Keys in any order, unknown ones skipped.
      {R"({"extra":true,"requests":5,"month":"2025-03","day":"2025-03-07","spent_usd":0.5})", 0.5, 0, 5, "2025-03-07"},
  };
  for (const auto& c : cases) {
    write(file, c.file);
    PaidSpend s = load_paid_spend(file);
    EXPECT_EQ(s.month, "2025-03") << c.file;
    EXPECT_DOUBLE_EQ(s.spent_usd, c.spent) << c.file;
    EXPECT_DOUBLE_EQ(s.day_spent_usd, c.day_spent) << c.file;
    EXPECT_EQ(s.requests, c.requests) << c.file;
    EXPECT_EQ(s.day, c.day) << c.file;
    EXPECT_FALSE(s.damaged_copy) << c.file;
  }
}

TEST_F(PaidSpendTest, DamagedFileIsKeptAsACopyAndReported) {
  for (std::string bad : {R"({"month":"2025-03","requests":-1})", R"({"month":"2025-03","spent_usd":"3"})",
                          R"({"month":"2025-03","month":"2025-03"})", "not json", R"({"requests":1.5})"}) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    write(file, bad);
    PaidSpend s = load_paid_spend(file);
    ASSERT_TRUE(s.damaged_copy) << bad;
    EXPECT_EQ(read(*s.damaged_copy), bad) << bad;
    EXPECT_EQ(s.spent_usd, 0.0);
    // The next save writes a new file but leaves the copy alone.
    record_paid_call(s, 0.25, 10, 5);
    EXPECT_EQ(read(*s.damaged_copy), bad);
    EXPECT_NE(read(file), bad);
  }
}

TEST_F(PaidSpendTest, CallsAddUpAndRoundTripThroughTheFile) {
  PaidSpend s = load_paid_spend(file);
  record_paid_call(s, 0.5, 1000, 200);
  record_paid_call(s, -3.0, 10, 1);  // a negative cost adds nothing but counts the call
  record_paid_call(s, std::nan(""), 1, 1);
  EXPECT_DOUBLE_EQ(s.spent_usd, 0.5);
  EXPECT_EQ(s.requests, 3u);
  EXPECT_EQ(s.prompt_tokens, 1011u);
  EXPECT_EQ(read(file),
            "{\n  \"month\": \"2025-03\",\n  \"spent_usd\": 0.5,\n  \"requests\": 3,\n  \"prompt_tokens\": 1011,\n"
            "  \"completion_tokens\": 202,\n  \"day\": \"2025-03-07\",\n  \"day_spent_usd\": 0.5\n}");
  PaidSpend again = load_paid_spend(file);
  EXPECT_EQ(again.requests, 3u);
  EXPECT_DOUBLE_EQ(again.day_spent_usd, 0.5);

  // Local midnight: the day's amount starts again, the month's keeps growing.
  clock.set(utc_ms(2025, 3, 8, 0, 0, 1));
  record_paid_call(again, 1.0, 1, 1);
  EXPECT_DOUBLE_EQ(again.spent_usd, 1.5);
  EXPECT_DOUBLE_EQ(again.day_spent_usd, 1.0);
  // A new month clears everything.
  clock.set(utc_ms(2025, 4, 1, 9));
  roll_paid_spend(again);
  EXPECT_EQ(again.month, "2025-04");
  EXPECT_EQ(again.spent_usd, 0.0);
  EXPECT_EQ(again.requests, 0u);
}

TEST_F(PaidSpendTest, TheRecordFollowsTheClockInEitherDirection) {
  PaidSpend s = load_paid_spend(file);
  record_paid_call(s, 4.0, 1, 1);
  // A clock set back into February: the record is February's, not March's with March's spending.
  clock.set(utc_ms(2025, 2, 20, 12));
  roll_paid_spend(s);
  EXPECT_EQ(s.month, "2025-02");
  EXPECT_EQ(s.day, "2025-02-20");
  EXPECT_EQ(s.spent_usd, 0.0);
  EXPECT_EQ(s.requests, 0u);
  record_paid_call(s, 1.0, 1, 1);
  EXPECT_DOUBLE_EQ(s.spent_usd, 1.0);
  // Back within the month: the day moves back too, the month's counts stay.
  clock.set(utc_ms(2025, 2, 19, 12));
  roll_paid_spend(s);
  EXPECT_EQ(s.day, "2025-02-19");
  EXPECT_EQ(s.day_spent_usd, 0.0);
  EXPECT_DOUBLE_EQ(s.spent_usd, 1.0);
  // And forward again into March.
  clock.set(utc_ms(2025, 3, 7, 12));
  roll_paid_spend(s);
  EXPECT_EQ(s.month, "2025-03");
  EXPECT_EQ(s.spent_usd, 0.0);
}

}  // namespace
}  // namespace velk::llm_client
