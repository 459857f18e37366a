/*
 * Converts between Unix seconds and wall-clock time. Formatting adds the local zone's offset and
 * splits the result into day and time of day; placing goes the other way, asking the zone which
 * offset applies and subtracting it. local_time_to_ics_utc chains the steps: normalise the text,
 * read its digits, place the time in the local zone, format the instant as UTC. Zone lookups that
 * throw are turned into an empty string or an invalid placement.
 */
#include "connectors/local_time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "helpers/unicode.hpp"

namespace velk::connectors {
namespace {

using Seconds = std::chrono::seconds;
using SysSeconds = std::chrono::time_point<std::chrono::system_clock, Seconds>;

// Years the formatters accept; anything beyond is "outside the calendar's range".
constexpr std::int64_t kMinUnix = -62135596800;  // 0001-01-01
// Both limits are inclusive and are compared with the Unix seconds before a zone offset is added.
constexpr std::int64_t kMaxUnix = 253402300799;  // 9999-12-31 23:59:59

}  // namespace

// An empty result stands for each failure: seconds out of range, no zone, or an exception from the
// zone library.
std::string format_local(std::int64_t unix_seconds, bool date_only) {
  if (unix_seconds < kMinUnix || unix_seconds > kMaxUnix) return {};
  const auto* zone = local_zone();
  if (zone == nullptr) return {};
  try {
    auto local = zone->to_local(SysSeconds(Seconds(unix_seconds)));
    // floor rounds towards the past, so the time of day is not negative before 1970 either: in
    // UTC, -1 gives 1969-12-31 and 23:59:59.
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd(day);
    auto tod = date::make_time(local - day);
    if (date_only)
      return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                       tod.hours().count(), tod.minutes().count());
  } catch (...) {
    return {};
  }
}

std::string format_local_time(std::int64_t unix_seconds) { return format_local(unix_seconds, false); }

std::string format_utc_compact(std::int64_t unix_seconds) {
  auto t = SysSeconds(Seconds(unix_seconds));
  auto day = date::floor<date::days>(t);
  date::year_month_day ymd(day);
  auto tod = date::make_time(t - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

Placed place_in_zone(const CivilTime& c, const date::time_zone* zone) {
  if (zone == nullptr) zone = local_zone();
  date::year_month_day ymd{date::year(c.year), date::month(c.month), date::day(c.day)};
  // The default Placed is invalid, so the bare return reports that. Second 60 is let through and
  // runs into the next minute: 23:59:60 becomes 00:00:00 of the following day.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 60 || zone == nullptr) return {};
  auto local = date::local_days(ymd) + std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
               Seconds(c.second);
  try {
    auto info = zone->get_info(date::local_seconds(local));
    switch (info.result) {
      case date::local_info::unique:
        // Local time minus offset is UTC: 09:30 in Berlin in winter, offset one hour, is 08:30.
        return {Placement::ok, (local - info.first.offset).time_since_epoch().count()};
      case date::local_info::ambiguous:
        // The earlier instant is the one before the clocks went back (the first offset).
        return {Placement::ok, (local - info.first.offset).time_since_epoch().count()};
      case date::local_info::nonexistent:
        return {Placement::nonexistent, 0};
    }
  } catch (...) {
  }
  // Reached when the zone lookup throws; the result is invalid.
  return {};
}

// Stricter than place_in_zone: a midnight that occurs twice falls through to the invalid result
// instead of taking the earlier instant.
Placed place_midnight(int year, unsigned month, unsigned day, const date::time_zone* zone) {
  if (zone == nullptr) zone = local_zone();
  date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
  if (!ymd.ok() || zone == nullptr) return {};
  try {
    auto info = zone->get_info(date::local_seconds(date::local_days(ymd)));
    if (info.result == date::local_info::unique)
      return {Placement::ok, (date::local_days(ymd) - info.first.offset).time_since_epoch().count()};
    if (info.result == date::local_info::nonexistent) return {Placement::nonexistent, 0};
  } catch (...) {
  }
  return {};
}

namespace {

// "YYYY-MM-DD HH:MM" with optional ":SS".
std::optional<CivilTime> read_local(std::string_view s) {
  CivilTime c;
  unsigned y = 0;
  // The length test stands before the separator tests, which index up to position 13.
  if (!read_digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':')
    return std::nullopt;
  c.year = int(y);
  if (!read_digits(s, 5, 2, c.month) || !read_digits(s, 8, 2, c.day) || !read_digits(s, 11, 2, c.hour) ||
      !read_digits(s, 14, 2, c.minute))
    return std::nullopt;
  // Just two lengths pass, 16 without seconds and 19 with them, so trailing text is refused.
  if (s.size() == 19) {
    if (s[16] != ':' || !read_digits(s, 17, 2, c.second)) return std::nullopt;
  } else if (s.size() != 16) {
    return std::nullopt;
  }
  // Second 60 is refused here although place_in_zone accepts it. Ranges of the other fields are
  // left to place_in_zone, which rejects 2025-02-30, for example.
  if (c.second > 59) return std::nullopt;
  return c;
}

}  // namespace

// `out` is written only on success, so a failed read leaves the caller's value as it was.
bool read_digits(std::string_view s, std::size_t at, std::size_t width, unsigned& out) {
  if (at + width > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + unsigned(s[i] - '0');
  }
  out = v;
  return true;
}

std::expected<UtcTime, std::string> local_time_to_ics_utc(std::string_view text) {
  std::string s(helpers::trim(text));
  for (auto& ch : s)
    if (ch == 'T') ch = ' ';
  // Quotes the text as given, not the trimmed copy in which "T" was replaced.
  auto not_understood = [&] {
    return std::unexpected(fmt::format("Time not understood (YYYY-MM-DD HH:MM): {}", text));
  };
  auto civil = read_local(s);
  if (!civil) return not_understood();
  auto placed = place_in_zone(*civil);
  // Tested first, so that a skipped hour gets its own message and does not end in the general one
  // below.
  if (placed.placement == Placement::nonexistent) return std::unexpected(std::string("Time does not exist in this time zone."));
  if (placed.placement != Placement::ok) return not_understood();
  return UtcTime{format_utc_compact(placed.unix_seconds), placed.unix_seconds};
}

}  // namespace velk::connectors
