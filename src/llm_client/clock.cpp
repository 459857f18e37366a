/*
 * Keeps one process-wide clock behind a mutex and sends time reads and sleeps through it, and
 * turns Unix milliseconds into date text. A caller takes a shared pointer to the clock under the
 * lock and calls it after the lock is released. A long sleep therefore blocks neither set_clock
 * nor other readers, and a clock replaced meanwhile lives until the running call ends.
 */
#include "llm_client/clock.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velk::llm_client {

namespace {

std::mutex g_mutex;
std::shared_ptr<const Clock> g_clock;

std::shared_ptr<const Clock> current() {
  std::lock_guard lock(g_mutex);
  // The real clock is installed on first use, unless set_clock came first.
  if (!g_clock) g_clock = std::make_shared<const Clock>(system_clock());
  return g_clock;
}

// Floor division, so times before 1970 land on the right second.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds toward zero, so -1 / 1000 gives 0; the remainder and the differing signs
  // bring it down to -1. An exact -2000 / 1000 stays -2.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Years the calendar functions handle safely.
bool in_range(std::int64_t secs) { return secs > -62'135'596'800LL && secs < 253'402'300'800LL; }

}  // namespace

Clock system_clock() {
  Clock c;
  c.unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.steady = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::milliseconds d, std::stop_token stop) {
    // The deadline is fixed once, so slices that overrun do not add up. A zero or negative
    // duration returns at once.
    auto until = std::chrono::steady_clock::now() + d;
    // Short slices so a stop request ends the wait promptly.
    while (!stop.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      // The last slice is only what remains: 120 ms sleeps about 50, 50 and 20.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
  };
  return c;
}

Clock clock() { return *current(); }

void set_clock(Clock c) {
  Clock real = system_clock();
  // Empty members take the real functions, so a partly filled clock works and no empty
  // std::function gets called.
  if (!c.unix_ms) c.unix_ms = real.unix_ms;
  if (!c.steady) c.steady = real.steady;
  if (!c.sleep) c.sleep = real.sleep;
  std::lock_guard lock(g_mutex);
  g_clock = std::make_shared<const Clock>(std::move(c));
}

std::int64_t now_unix_ms() { return current()->unix_ms(); }
std::chrono::steady_clock::time_point steady_now() { return current()->steady(); }
void sleep_for(std::chrono::milliseconds d, std::stop_token stop) { current()->sleep(d, std::move(stop)); }

std::string local_time_text(std::int64_t unix_ms, const char* format) {
  std::int64_t secs = floor_div(unix_ms, 1000);
  if (!in_range(secs)) return {};
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  return format_tm(tm, format);
}

std::string utc_date_text(std::int64_t unix_ms) {
  // -1 ms falls in second -1, so the date is 1969-12-31.
  std::int64_t secs = floor_div(unix_ms, 1000);
  if (!in_range(secs)) return {};
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  return format_tm(tm, "%Y-%m-%d");
}

}  // namespace velk::llm_client
