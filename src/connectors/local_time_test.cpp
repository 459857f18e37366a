/*
 * Checks formatting, reading and zone selection with the local zone overridden, so the computer's
 * own zone does not affect the expected times. Berlin supplies both offsets as well as a repeated
 * and a skipped hour.
 */
#include "connectors/local_time.hpp"

#include <gtest/gtest.h>

namespace velk::connectors {
namespace {

TEST(LocalTime, FormatsInTheLocalZone) {
  ScopedLocalZone berlin("Europe/Berlin");
  // 2025-03-01 08:30 UTC is 09:30 in Berlin (winter), 2025-07-01 08:30 UTC is 10:30 (summer).
  EXPECT_EQ(format_local_time(1740817800), "2025-03-01 09:30");
  // The same zone gives +2 hours here and +1 above: the offset follows the date.
  EXPECT_EQ(format_local_time(1751358600), "2025-07-01 10:30");
  EXPECT_EQ(format_local(1751358600, true), "2025-07-01");
  // 2^60 seconds lies far beyond year 9999, which gives an empty string and no exception.
  EXPECT_EQ(format_local_time(std::int64_t(1) << 60), "");
  EXPECT_EQ(format_utc_compact(1740817800), "20250301T083000Z");
}

TEST(LocalTime, LocalTextToUtc) {
  ScopedLocalZone berlin("Europe/Berlin");
  struct Case {
    const char* text;
    // Decides which check runs: a filled value is compared with the result, an empty one makes
    // `error` the expected text.
    const char* utc;  // empty: an error
    const char* error;
  } cases[] = {
      {"2025-03-01 09:30", "20250301T083000Z", ""},
      {" 2025-03-01T09:30 ", "20250301T083000Z", ""},
      {"2025-03-01 09:30:15", "20250301T083015Z", ""},
      {"2025-07-01 10:30", "20250701T083000Z", ""},
      // The clocks went back at 03:00 on 2025-10-26: 02:30 happens twice, the earlier one counts.
      {"2025-10-26 02:30", "20251026T003000Z", ""},
      {"2025-03-30 02:30", "", "Time does not exist in this time zone."},
      {"2025-02-30 10:00", "", "Time not understood (YYYY-MM-DD HH:MM): 2025-02-30 10:00"},
      {"2025-03-01", "", "Time not understood (YYYY-MM-DD HH:MM): 2025-03-01"},
      {"soon", "", "Time not understood (YYYY-MM-DD HH:MM): soon"},
  };
  for (const auto& c : cases) {
    auto r = local_time_to_ics_utc(c.text);
    if (*c.utc) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->text, c.utc) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(LocalTime, OverrideAndEnvironment) {
  {
    ScopedLocalZone tokyo("Asia/Tokyo");
    EXPECT_EQ(format_local_time(0), "1970-01-01 09:00");
    {
      // Overrides nest: the inner one wins while it lives, and its end brings Tokyo back, not the
      // computer's zone.
      ScopedLocalZone utc("Etc/UTC");
      EXPECT_EQ(format_local_time(0), "1970-01-01 00:00");
    }
    EXPECT_EQ(format_local_time(0), "1970-01-01 09:00");
  }
  EXPECT_EQ(find_zone("No/Such_Zone"), nullptr);
  EXPECT_NE(find_zone("America/New_York"), nullptr);
}

}  // namespace
}  // namespace velk::connectors
