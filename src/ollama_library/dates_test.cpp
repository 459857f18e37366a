/*
 * Checks the date and time readers against accepted and refused texts, and the writers against
 * exact output. Expected values are built from chrono literals, so they do not depend on the
 * parsers under test. No case reads the clock or the local time zone.
 */
#include "ollama_library/dates.hpp"

#include <gtest/gtest.h>

namespace velk::ollama_library {
namespace {

using namespace std::chrono;

TEST(LibraryDates, CalendarDatesReadOnlyInTheirOwnForm) {
  struct Case {
    const char* text;
    std::optional<Days> want;
  };
  const Case cases[] = {
      {"2026-09-30", sys_days{2026y / 9 / 30}},
      {"2026-9-3", sys_days{2026y / 9 / 3}},
      {"2024-02-29", sys_days{2024y / 2 / 29}},
      {"2026-02-30", std::nullopt},
      {"2026-09-30T00:00", std::nullopt},
      {"26-09-30", std::nullopt},
      {"", std::nullopt},
      {"2026/09/30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ymd(c.text), c.want) << c.text;
  EXPECT_EQ(format_ymd(sys_days{2026y / 1 / 5}), "2026-01-05");

  EXPECT_EQ(parse_month_day_year("Sep 30, 2026"), sys_days{2026y / 9 / 30});
  EXPECT_EQ(parse_month_day_year("Jan 1, 2025"), sys_days{2025y / 1 / 1});
  // These fail in turn at the space after three letters, the case-sensitive month name, the
  // calendar check, the comma and the four-digit year.
  for (const char* bad : {"Sept 30, 2026", "sep 30, 2026", "Sep 31, 2026", "Sep 30 2026", "Sep 30, 26"}) {
    EXPECT_FALSE(parse_month_day_year(bad)) << bad;
  }
}

TEST(LibraryDates, Rfc3339TimesReadWithTheirOffsetAndWriteInUtc) {
  auto base = sys_days{2026y / 10 / 8};
  EXPECT_EQ(parse_rfc3339("2026-10-08T00:00:00Z"), base);
  EXPECT_EQ(parse_rfc3339("2026-10-08T02:00:00+02:00"), base);
  EXPECT_EQ(parse_rfc3339("2026-10-07T23:30:00-00:30"), base);
  EXPECT_EQ(parse_rfc3339("2026-10-08T00:00:00.25Z"), base + milliseconds(250));
  // In turn: no offset, no time, an hour out of range, a one-digit offset hour, and text after the
  // offset.
  for (const char* bad : {"2026-10-08T00:00:00", "2026-10-08", "2026-10-08T25:00:00Z", "2026-10-08T00:00:00+2:00",
                          "2026-10-08T00:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }

  struct Case {
    Clock::time_point at;
    const char* want;
  };
  const Case cases[] = {
      {base, "2026-10-08T00:00:00+00:00"},
      {base + milliseconds(120), "2026-10-08T00:00:00.120+00:00"},
      {base + microseconds(1'500), "2026-10-08T00:00:00.001500+00:00"},
      {base + hours(13) + minutes(5) + seconds(9) + nanoseconds(7), "2026-10-08T13:05:09.000000007+00:00"},
  };
  // Each time is written and then read back, so both directions must agree to the nanosecond. The
  // 7 ns case compiles only where system_clock ticks in nanoseconds, as in libstdc++.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.at), c.want);
    EXPECT_EQ(parse_rfc3339(c.want), c.at) << c.want;
  }
  EXPECT_EQ(utc_date(base + hours(23)), base);
}

}  // namespace
}  // namespace velk::ollama_library
