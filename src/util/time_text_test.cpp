/*
 * Checks the RFC 3339 writer and reader against one fixed second, 1741356309, and then against
 * each other with the current time. The fixed second is spelled with several offsets, so a wrong
 * offset sign shows up as a shifted count.
 */
#include "util/time_text.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {
using namespace std::chrono;

TEST(TimeText, Rfc3339WritesFractionDigitsAsNeeded) {
  system_clock::time_point base{seconds(1741356309)};  // 2025-03-07T14:05:09Z
  EXPECT_EQ(utc_rfc3339(base), "2025-03-07T14:05:09+00:00");
  EXPECT_EQ(utc_rfc3339(base + milliseconds(120)), "2025-03-07T14:05:09.120+00:00");
  EXPECT_EQ(utc_rfc3339(base + microseconds(1)), "2025-03-07T14:05:09.000001+00:00");
}

TEST(TimeText, ParseAcceptsTheStandardForms) {
  const std::int64_t t = 1741356309;
  struct Case {
    const char* text;
    // The expected seconds since 1970, or none where the text must be refused.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2025-03-07T14:05:09Z", t},
      {"2025-03-07t14:05:09z", t},
      {"2025-03-07 16:05:09+02:00", t},
      {"2025-03-07T13:05:09.5-01:00", t},
      {"2025-03-07T14:05:09+00:00", t},
      {"2025-03-07T14:05:09", std::nullopt},   // no offset
      {"2025-02-30T14:05:09Z", std::nullopt},  // no such day
      {"2025-03-07T14:05:09.Z", std::nullopt},
      {"not a time", std::nullopt},
      {"2025-03-07T14:05:09Z ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    // Ends the test on a mismatch, so `*c.seconds` below is never read from an empty optional.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
    if (got) {
      // The cast drops the half second of the "13:05:09.5-01:00" case.
      EXPECT_EQ(duration_cast<seconds>(got->time_since_epoch()).count(), *c.seconds) << c.text;
    }
  }
}

TEST(TimeText, RoundTrip) {
  auto now = system_clock::now();
  auto back = parse_rfc3339(utc_rfc3339(now));
  ASSERT_TRUE(back);
  // Compared in nanoseconds, so a fraction digit lost on either way would show.
  EXPECT_EQ(duration_cast<nanoseconds>(*back - now).count(), 0);
}

TEST(TimeText, UtcDate) {
  EXPECT_EQ(utc_time_text(0, "%Y-%m-%d"), "1970-01-01");
  EXPECT_EQ(utc_time_text(1741356309, "%Y-%m-%d"), "2025-03-07");
}

}  // namespace
}  // namespace velk::util
