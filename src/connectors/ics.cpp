/*
 * Turns iCalendar text into a list of events with display texts and Unix start times. Folded lines
 * are joined first, then one pass collects the properties between BEGIN:VEVENT and END:VEVENT, and
 * the end line decides whether the event is listed. Dates and times go through one parser that
 * tells all-day values from timed ones and places them in a zone. An unreadable value counts as
 * missing and does not stop the pass.
 */
#include "connectors/ics.hpp"

#include <date/tz.h>

#include "connectors/local_time.hpp"
#include "connectors/texts.hpp"
#include "helpers/unicode.hpp"
#include "util/ascii.hpp"

namespace velk::connectors {
namespace {

// The value of one parameter ("TZID=Europe/Berlin", quotes removed), or none.
std::optional<std::string_view> parameter(std::string_view parameters, std::string_view name) {
  for (auto part : helpers::split_on(parameters, ";")) {
    auto eq = part.find('=');
    // The name must match exactly, case included; parts without "=" are skipped.
    if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
    auto value = part.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string ics_unescape(std::string_view text) {
  std::string s(text);
  // Escaped line breaks become spaces, which keeps a title on one line: "Room 1\nFloor 2" is shown
  // as "Room 1 Floor 2".
  s = util::replace_all(s, "\\n", " ");
  s = util::replace_all(s, "\\N", " ");
  s = util::replace_all(s, "\\,", ",");
  s = util::replace_all(s, "\\;", ";");
  s = util::replace_all(s, "\\\\", "\\");
  return s;
}

std::optional<IcsTime> parse_ics_datetime(std::string_view value, std::string_view parameters) {
  value = helpers::trim(value);
  const bool has_t = value.find('T') != std::string_view::npos;
  // VALUE=DATE is also the beginning of VALUE=DATE-TIME, so a value with a T in it is not taken as
  // a date.
  const bool value_date = parameters.find("VALUE=DATE") != std::string_view::npos && !has_t;
  unsigned y = 0, mo = 0, d = 0;
  // Eight characters are enough for a date even without the parameter: 20250301 gives year 2025,
  // month 3, day 1 and an all-day result.
  if (value.size() == 8 || value_date) {
    if (value.size() < 8 || !read_digits(value, 0, 4, y) || !read_digits(value, 4, 2, mo) ||
        !read_digits(value, 6, 2, d))
      return std::nullopt;
    auto placed = place_midnight(int(y), mo, d);
    if (placed.placement != Placement::ok) return std::nullopt;
    return IcsTime{placed.unix_seconds, true};
  }
  bool utc = !value.empty() && value.back() == 'Z';
  // Dropped so that UTC and zoned times have the same length for the check below.
  if (utc) value.remove_suffix(1);
  CivilTime c;
  // The form is fixed: 20250301T093000 has 15 characters, the T at index 8 and the hour, minute
  // and second at 9, 11 and 13.
  if (value.size() != 15 || value[8] != 'T' || !read_digits(value, 0, 4, y) || !read_digits(value, 4, 2, c.month) ||
      !read_digits(value, 6, 2, c.day) || !read_digits(value, 9, 2, c.hour) || !read_digits(value, 11, 2, c.minute) ||
      !read_digits(value, 13, 2, c.second))
    return std::nullopt;
  c.year = int(y);
  // A leap second (60) is turned down, and the property then counts as missing.
  if (c.second > 59) return std::nullopt;
  // Stays null for a time with neither Z nor TZID.
  const date::time_zone* zone = nullptr;
  if (utc) {
    zone = find_zone("Etc/UTC");
  } else if (auto tzid = parameter(parameters, "TZID")) {
    // A zone the tz database knows is honoured; any other name (a private VTIMEZONE label) falls
    // back to the computer's zone.
    zone = find_zone(*tzid);
  }
  auto placed = place_in_zone(c, zone);
  if (placed.placement != Placement::ok) return std::nullopt;
  return IcsTime{placed.unix_seconds, false};
}

std::vector<CalendarEvent> parse_ics_events(std::string_view text) {
  // Lines without their CR, then unfolded.
  std::vector<std::string> lines;
  for (auto line : helpers::split_on(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line starting with a space or tab continues the one before, and that one character is
    // dropped: "SUMMARY:Team me" and " eting" become "SUMMARY:Team meeting". Joining comes before
    // parsing because a fold may fall inside a name or a value.
    if (!lines.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      lines.back().append(line.substr(1));
    } else {
      lines.emplace_back(line);
    }
  }

  std::vector<CalendarEvent> events;
  struct Open {
    std::string title, location;
    std::optional<IcsTime> start, end;
  };
  // Holds a value just between the begin and end lines of an event, so a DTSTART in a time zone
  // block is ignored. An event whose end line never comes is not listed.
  std::optional<Open> open;
  for (const auto& line : lines) {
    if (line == "BEGIN:VEVENT") {
      open.emplace();
      continue;
    }
    if (line == "END:VEVENT") {
      // Without a readable start there is nothing to place or sort by, so the event is dropped.
      if (open && open->start) {
        const IcsTime start = *open->start;
        // A missing or unreadable end gives a default length: one day (86,400 seconds) for all-day
        // events, one hour (3,600) for others.
        std::int64_t end = open->end ? open->end->unix_seconds
                                     : start.unix_seconds + (start.all_day ? 86400 : 3600);
        std::string shown_start = format_local(start.unix_seconds, start.all_day);
        // The end is shown in the form of the start, so both texts have either a clock time or
        // none.
        std::string shown_end = format_local(end, start.all_day);
        // A time outside the years 1 to 9999 (a year 0000, the day after 9999-12-31) cannot be
        // shown: such an event is left out rather than listed without its start or end.
        if (!shown_start.empty() && !shown_end.empty()) {
          events.push_back(CalendarEvent{open->title, std::move(shown_start), std::move(shown_end), open->location,
                                         start.unix_seconds, start.all_day});
        }
      }
      open.reset();
      continue;
    }
    if (!open) continue;
    // Split at the first colon, so a value may hold more of them: "LOCATION:Room 2: left" keeps
    // "Room 2: left".
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view property(line.data(), colon);
    std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    std::string_view name = property, params;
    // DTSTART;TZID=Europe/Berlin:20250301T090000 gives the name DTSTART and the parameters
    // TZID=Europe/Berlin, which the time parser needs to pick the zone.
    if (auto semi = property.find(';'); semi != std::string_view::npos) {
      name = property.substr(0, semi);
      params = property.substr(semi + 1);
    }
    // A repeated property overwrites the earlier one; names not listed here are ignored.
    if (name == "SUMMARY") open->title = ics_unescape(value);
    else if (name == "LOCATION") open->location = ics_unescape(value);
    else if (name == "DTSTART") open->start = parse_ics_datetime(value, params);
    else if (name == "DTEND") open->end = parse_ics_datetime(value, params);
  }
  return events;
}

}  // namespace velk::connectors
