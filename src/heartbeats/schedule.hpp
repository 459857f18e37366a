#pragma once
// What a heartbeat may look like and when it runs next, in a time zone with its daylight-saving
// rules. Instants are epoch milliseconds; the zone is the user's (util::local_zone()) unless a
// caller names one.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeats/record.hpp"

namespace date {
class time_zone;
}

namespace velk::heartbeats {

// Cleans a record the editor sent (name 60, prompt 8000 and model 120 characters, the model
// without line breaks, ";" and "]", unknown effort and notify words replaced, weekly days sorted
// and unique, the time as "HH:MM") and refuses one without a name, a task or a usable schedule.
// The error is the message in the user's language.
std::expected<Heartbeat, std::string> validate(Heartbeat heartbeat);

// "H:MM" or "HH:MM" with hour 0-23 and minute 0-59, nothing else: minutes after midnight.
std::optional<std::uint32_t> parse_time_of_day(std::string_view text);

// The next run after `now_ms`: an interval adds its minutes (at least 1) as real time; a weekly
// schedule takes the first listed day among today and the eight days after whose run time lies
// strictly after now. A time that the clock skips moves one hour on; a time that occurs twice
// takes the earlier instant. None when the time does not parse or no listed day is 0-6.
std::optional<std::int64_t> next_run(const Schedule& schedule, std::int64_t now_ms, const date::time_zone* zone);

// The weekly rule's candidate on the k-th day from today: none when that day's weekday is not
// listed, the time cannot be placed, or the run would not lie after now.
std::optional<std::int64_t> next_run_after(std::int64_t now_ms, const date::time_zone* zone, std::uint32_t minute_of_day,
                                           const std::vector<std::uint8_t>& days, int k);

// `at_ms` as RFC 3339 local time with its offset ("2026-03-29T03:30:00+02:00"; a fraction only
// where the time has one: 3 digits).
std::string rfc3339_local(std::int64_t at_ms, const date::time_zone* zone);
// "%A, %Y-%m-%d %H:%M" in local time (English weekday names).
std::string local_day_time(std::int64_t at_ms, const date::time_zone* zone);

}  // namespace velk::heartbeats
