#pragma once
// Calendar dates and RFC 3339 times as the model library catalogue reads and writes them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velk::ollama_library {

using Days = std::chrono::sys_days;
using Clock = std::chrono::system_clock;

// "2026-09-30": four-digit year, one- or two-digit month and day, nothing else; a date that does
// not exist (2026-02-30) does not read.
std::optional<Days> parse_ymd(std::string_view text);
// "2026-09-30".
std::string format_ymd(Days day);
// "Sep 30, 2026": English three-letter month, one- or two-digit day, comma, four-digit year.
std::optional<Days> parse_month_day_year(std::string_view text);

// "2026-10-08T00:00:00Z", "2026-10-08T12:30:05.250+02:00"; a time without an offset does not read.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text);
// UTC with the offset written "+00:00" and a fraction of 3, 6 or 9 digits as needed (none when
// the time has no fraction of a second).
std::string format_rfc3339_utc(Clock::time_point time);

// The calendar date of a time in UTC, and today's date on this computer's own clock.
Days utc_date(Clock::time_point time);
Days local_today();

}  // namespace velk::ollama_library
