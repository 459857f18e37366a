#pragma once
// The clocks of the model client and of routing: wall time in Unix milliseconds (rate windows,
// day keys, spend months), a monotonic clock (cool-downs, catalogue ages) and the sleep of the
// rate gate. Tests install a clock of their own so that days, months and waits pass at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <stop_token>

namespace velk::llm_client {

struct Clock {
  std::function<std::int64_t()> unix_ms;
  std::function<std::chrono::steady_clock::time_point()> steady;
  // Sleeps, ending early when the stop token fires.
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
};

// The real clocks.
Clock system_clock();

// The clock in force; set_clock({}) (all members empty) restores the real one.
Clock clock();
void set_clock(Clock clock);

std::int64_t now_unix_ms();
std::chrono::steady_clock::time_point steady_now();
void sleep_for(std::chrono::milliseconds duration, std::stop_token stop = {});

// The local calendar date and time of a Unix time in milliseconds ("%Y-%m-%d", "%H:%M", ...);
// empty when the time cannot be represented.
std::string local_time_text(std::int64_t unix_ms, const char* format);
// The UTC calendar date of a Unix time in milliseconds as "%Y-%m-%d"; empty when out of range.
std::string utc_date_text(std::int64_t unix_ms);

}  // namespace velk::llm_client
