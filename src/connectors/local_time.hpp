#pragma once
// Local time of the computer for the connectors: the zone comes from a test's override, else the
// TZ environment variable (an IANA name), else the system's zone, else UTC.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/time_zone.hpp"

namespace velk::connectors {

// The computer's local zone, a zone by name and the tests' override live in util.
using util::find_zone;
using util::local_zone;
using util::ScopedLocalZone;

// Unix seconds as "%Y-%m-%d %H:%M" in the local zone; empty outside the calendar's range.
std::string format_local_time(std::int64_t unix_seconds);
// Unix seconds as "%Y-%m-%d" or "%Y-%m-%d %H:%M" in the local zone.
std::string format_local(std::int64_t unix_seconds, bool date_only);
// Unix seconds as "%Y%m%dT%H%M%SZ".
std::string format_utc_compact(std::int64_t unix_seconds);

struct CivilTime {
  int year = 1970;
  unsigned month = 1, day = 1;
  unsigned hour = 0, minute = 0, second = 0;
};

// What placing a wall-clock time into a zone gives.
enum class Placement { ok, nonexistent, invalid };
struct Placed {
  Placement placement = Placement::invalid;
  std::int64_t unix_seconds = 0;
};
// A wall-clock time in `zone` (the local zone when null): a time that occurs twice takes the
// earlier instant; one skipped by a clock change is nonexistent; an impossible date is invalid.
Placed place_in_zone(const CivilTime& civil, const date::time_zone* zone = nullptr);
// The start of a day in `zone`: a midnight that occurs twice or not at all is not ok.
Placed place_midnight(int year, unsigned month, unsigned day, const date::time_zone* zone = nullptr);

// Exactly `width` decimal digits at `at` of `s`.
bool read_digits(std::string_view s, std::size_t at, std::size_t width, unsigned& out);

// Reads a local time "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" ("T" may stand for the space) and
// gives it in UTC as "%Y%m%dT%H%M%SZ" with its Unix seconds. Errors:
//   "Time not understood (YYYY-MM-DD HH:MM): <text as given>"
//   "Time does not exist in this time zone."
struct UtcTime {
  std::string text;
  std::int64_t unix_seconds = 0;
};
std::expected<UtcTime, std::string> local_time_to_ics_utc(std::string_view text);

}  // namespace velk::connectors
