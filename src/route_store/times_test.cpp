/*
 * Checks written text against fixed instants, then parsing, including a list of texts that must be
 * refused. Expected values are exact, so the tests don't depend on the machine's time zone.
 */
#include "route_store/times.hpp"

#include <gtest/gtest.h>

namespace velk::route_store {
namespace {

TEST(Rfc3339, WritesOffsetsAndFractionsAsFewAsNeeded) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1'735'689'600)};  // 2025-01-01T00:00:00Z
  EXPECT_EQ(rfc3339_utc(t), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(t + milliseconds(120)), "2025-01-01T00:00:00.120+00:00");
  EXPECT_EQ(rfc3339_utc(t + microseconds(5)), "2025-01-01T00:00:00.000005+00:00");
  EXPECT_EQ(rfc3339_utc(t + nanoseconds(7)), "2025-01-01T00:00:00.000000007+00:00");
}

TEST(Rfc3339, ParsesAndKeepsTheOffset) {
  auto t = parse_rfc3339("2025-01-01T10:00:00+01:00");
  ASSERT_TRUE(t);
  // 10:00 at +01:00 is 09:00 UTC, which is 1'735'689'600 + 32'400.
  EXPECT_EQ(t->unix_secs, 1'735'722'000);
  EXPECT_EQ(t->offset_minutes, 60);
  // Adding one week in seconds keeps the clock time, because the stored offset is reused when
  // writing.
  t->unix_secs += 604'800;
  EXPECT_EQ(format_rfc3339(*t), "2025-01-08T10:00:00+01:00");
  EXPECT_EQ(parse_rfc3339("2025-01-01T00:00:00Z")->unix_secs, 1'735'689'600);
  EXPECT_EQ(parse_rfc3339("2024-12-31T23:30:00.5-00:30")->nanos, 500'000'000);
  // Covers a missing time, impossible dates, a missing zone, an offset without a colon and
  // trailing text.
  for (const char* bad : {"", "2025-01-01", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z", "2025-01-01T00:00:00",
                          "2025-01-01T00:00:00+0100", "yesterday", "2025-01-01T00:00:00Zjunk"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace velk::route_store
