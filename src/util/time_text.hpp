#pragma once
// Times as text: RFC 3339 in UTC for stored records and front matter, local times for file names
// and headings people read, and the reader for RFC 3339 texts that come back from files.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::util {

// "2025-03-07T14:05:09.120+00:00": UTC, the offset as +00:00, fraction digits 3, 6 or 9 as needed
// and none when zero.
std::string utc_rfc3339(std::chrono::system_clock::time_point at);
std::string utc_rfc3339_now();

// The local time formatted with strftime (for example "%Y-%m-%d %H%M%S").
std::string local_time_text(std::chrono::system_clock::time_point at, const char* format);
// The UTC time formatted with strftime ("%Y-%m-%d"); empty when the time has no calendar date.
std::string utc_time_text(std::int64_t unix_seconds, const char* format);

// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|+hh:mm|-hh:mm)"; none for anything else.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace velk::util
