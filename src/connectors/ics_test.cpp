#include "connectors/ics.hpp"

#include <gtest/gtest.h>

#include "connectors/local_time.hpp"
#include "connectors/server_answers.hpp"

namespace velk::connectors {
namespace {

std::string event(const std::string& body) { return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + body + "END:VEVENT\r\nEND:VCALENDAR\r\n"; }

TEST(Ics, AllDayAndTimedEvents) {
  ScopedLocalZone zone("Europe/Paris");  // one hour ahead of UTC in March
  auto all_day = parse_ics_events(event("SUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250311\r\n"));
  ASSERT_EQ(all_day.size(), 1u);
  EXPECT_EQ(all_day[0].start, "2025-03-10");
  EXPECT_EQ(all_day[0].end, "2025-03-11");
  EXPECT_TRUE(all_day[0].all_day);
  auto no_end = parse_ics_events(event("DTSTART;VALUE=DATE:20250310\r\n"));
  ASSERT_EQ(no_end.size(), 1u);
  EXPECT_EQ(no_end[0].end, "2025-03-11");
  EXPECT_EQ(no_end[0].title, "");

  auto timed = parse_ics_events(event("SUMMARY:Call\r\nDTSTART:20250310T090000Z\r\nLOCATION:Room 1\r\n"));
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_EQ(timed[0].start, "2025-03-10 10:00");
  EXPECT_EQ(timed[0].end, "2025-03-10 11:00");
  EXPECT_EQ(timed[0].location, "Room 1");
  EXPECT_EQ(timed[0].start_ts, 1741597200);
  EXPECT_FALSE(timed[0].all_day);
}

TEST(Ics, TimeZonesAreHonoured) {
  ScopedLocalZone zone("Europe/Berlin");
  // A known zone: 09:00 in New York (EST, UTC-5) on 2025-02-03 is 15:00 in Berlin.
  auto ny = parse_ics_events(event("DTSTART;TZID=America/New_York:20250203T090000\r\n"));
  ASSERT_EQ(ny.size(), 1u);
  EXPECT_EQ(ny[0].start, "2025-02-03 15:00");
  // The same time after New York's clock change (EDT, UTC-4) but before Berlin's: 14:00.
  auto ny_summer = parse_ics_events(event("DTSTART;TZID=\"America/New_York\":20250320T090000\r\n"));
  ASSERT_EQ(ny_summer.size(), 1u);
  EXPECT_EQ(ny_summer[0].start, "2025-03-20 14:00");
  // An unknown zone name falls back to the computer's zone.
  auto custom = parse_ics_events(event("DTSTART;TZID=My Office:20250203T090000\r\n"));
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].start, "2025-02-03 09:00");
  // Floating time is the computer's local time; a skipped local time is invalid.
  EXPECT_EQ(parse_ics_events(event("DTSTART:20250203T090000\r\n"))[0].start, "2025-02-03 09:00");
  EXPECT_TRUE(parse_ics_events(event("DTSTART:20250330T023000\r\n")).empty());
  // A repeated local time takes the earlier instant (summer time, UTC+2).
  auto twice = parse_ics_datetime("20251026T023000", "");
  ASSERT_TRUE(twice);
  EXPECT_EQ(format_utc_compact(twice->unix_seconds), "20251026T003000Z");
}

TEST(Ics, UnfoldingEscapesAndNesting) {
  auto e = parse_ics_events(
      "BEGIN:VEVENT\nSUMMARY:Team\n meeting\\, weekly\\nsecond\nDTSTART:20250101T100000Z\nBEGIN:VALARM\n"
      "SUMMARY:Reminder\nEND:VALARM\nEND:VEVENT\n");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].title, "Reminder");  // nested blocks are not tracked: the last SUMMARY wins
  auto folded = parse_ics_events("BEGIN:VEVENT\nSUMMARY:Team\n meeting\\, weekly\\nsecond\nDTSTART:20250101T100000Z\nEND:VEVENT\n");
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].title, "Teammeeting, weekly second");
  EXPECT_EQ(ics_unescape("a\\\\nb"), "a\\ b");
  EXPECT_EQ(ics_unescape("x\\;y\\,z\\Nw"), "x;y,z w");
}

TEST(Ics, DroppedEvents) {
  EXPECT_TRUE(parse_ics_events(event("SUMMARY:No start\r\n")).empty());
  EXPECT_TRUE(parse_ics_events(event("SUMMARY:Bad\r\nDTSTART:2025-01-01\r\n")).empty());
  // An event without END is dropped by the next BEGIN.
  auto e = parse_ics_events("BEGIN:VEVENT\nDTSTART:20250101T100000Z\nBEGIN:VEVENT\nSUMMARY:B\nDTSTART:20250102T100000Z\nEND:VEVENT\n");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].title, "B");
  // An invalid DTEND gives the default length.
  ScopedLocalZone utc("Etc/UTC");
  auto d = parse_ics_events(event("DTSTART:20250101T100000Z\r\nDTEND:garbage\r\n"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].end, "2025-01-01 11:00");
  // A start or end outside the years 1 to 9999 cannot be shown: that event is left out, not
  // listed without it, and the others stay.
  for (const char* outside : {"DTSTART:00000202\r\n", "DTSTART;VALUE=DATE:99991231\r\n",
                              "DTSTART:20250101T100000Z\r\nDTEND:00000101T000000Z\r\n"}) {
    auto o = parse_ics_events(event(outside) + event("SUMMARY:Kept\r\nDTSTART:20250101T100000Z\r\n"));
    ASSERT_EQ(o.size(), 1u) << outside;
    EXPECT_EQ(o[0].title, "Kept");
    EXPECT_EQ(o[0].start, "2025-01-01 10:00");
  }
}

TEST(Ics, CalendarDataOfAReportAnswer) {
  ScopedLocalZone utc("Etc/UTC");
  std::string answer =
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:propstat><d:prop><cal:calendar-data xmlns:cal=\"x\">"
      "BEGIN:VCALENDAR&#13;\nBEGIN:VEVENT&#13;\nSUMMARY:Fish &amp; chips&#13;\nDTSTART:20250101T100000Z&#13;\n"
      "END:VEVENT&#13;\nEND:VCALENDAR</cal:calendar-data></d:prop></d:propstat></d:response>"
      "<d:response><calendar-data>BEGIN:VEVENT\nSUMMARY:&lt;b&gt;\nDTSTART:20250102T100000Z\nEND:VEVENT\n"
      "</calendar-data></d:response></d:multistatus>";
  auto events = calendar_data_events(answer, [](std::string_view t) { return parse_ics_events(t); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "Fish & chips");
  EXPECT_EQ(events[1].title, "<b>");
}

}  // namespace
}  // namespace velk::connectors
