#pragma once
// RFC 3339 times of the routing files: written with a numeric offset ("+00:00", never "Z") and
// fractional seconds only when they are not zero (3, 6 or 9 digits, as few as show the value).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::route_store {

struct Rfc3339 {
  std::int64_t unix_secs = 0;
  std::int32_t nanos = 0;
  std::int32_t offset_minutes = 0;
};

// UTC with the offset written "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point at);
// Local time with the local offset.
std::string rfc3339_local(std::chrono::system_clock::time_point at);
// Any offset (or "Z"); none when the text is not RFC 3339.
std::optional<Rfc3339> parse_rfc3339(std::string_view text);
// The time written in its own offset.
std::string format_rfc3339(const Rfc3339& time);

}  // namespace velk::route_store
