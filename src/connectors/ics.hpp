#pragma once
// The iCalendar reader of the calendar connector: VEVENT blocks to a flat list of events with
// start and end in the computer's local time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::connectors {

struct CalendarEvent {
  std::string title;
  std::string start;     // "%Y-%m-%d" (all day) or "%Y-%m-%d %H:%M", local time
  std::string end;       // in the same form as start
  std::string location;
  std::int64_t start_ts = 0;  // Unix seconds
  bool all_day = false;
  bool operator==(const CalendarEvent&) const = default;
};

struct IcsTime {
  std::int64_t unix_seconds = 0;
  bool all_day = false;
};

// A DTSTART/DTEND value with its parameters (the text between the first ";" and the ":"):
//   - 8 characters, or VALUE=DATE without "T": a day, local midnight;
//   - ending in "Z": UTC;
//   - with a TZID parameter naming a known zone: wall-clock time of that zone;
//   - otherwise wall-clock time of the computer's zone.
// A wall-clock time that occurs twice takes the earlier instant; one that does not exist, and
// anything unreadable, gives none.
std::optional<IcsTime> parse_ics_datetime(std::string_view value, std::string_view parameters);

// "\n" and "\N" to a space, "\," "\;" and "\\" to their characters, in that order.
std::string ics_unescape(std::string_view text);

// Every VEVENT with a valid start, in the order of their END lines, unfiltered.
std::vector<CalendarEvent> parse_ics_events(std::string_view text);

}  // namespace velk::connectors
