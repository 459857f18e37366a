#pragma once
// Test support: a clock that tests move by hand. Sleeping advances it at once, so a rate-gate
// wait or a schedule period passes without the test waiting. Installed for the life of the
// object; the real clock comes back afterwards.
#include "llm_client/clock.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace velk::llm_client {

class ManualClock {
 public:
  explicit ManualClock(std::int64_t unix_ms) : state_(std::make_shared<State>()) {
    state_->ms.store(unix_ms);
    Clock c;
    auto s = state_;
    c.unix_ms = [s] { return s->ms.load(); };
    c.steady = [s] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(s->ms.load())); };
    c.sleep = [s](std::chrono::milliseconds d, std::stop_token) {
      s->ms.fetch_add(d.count());
      s->slept_ms.fetch_add(d.count());
    };
    set_clock(std::move(c));
  }
  ~ManualClock() { set_clock({}); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  std::int64_t now() const { return state_->ms.load(); }
  void set(std::int64_t unix_ms) { state_->ms.store(unix_ms); }
  void advance(std::chrono::milliseconds d) { state_->ms.fetch_add(d.count()); }
  std::int64_t slept_ms() const { return state_->slept_ms.load(); }

 private:
  struct State {
    std::atomic<std::int64_t> ms{0};
    std::atomic<std::int64_t> slept_ms{0};
  };
  std::shared_ptr<State> state_;
};

// Unix ms of a UTC date and time.
inline std::int64_t utc_ms(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
  std::int64_t y = year - (month <= 2);
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  return ((days * 24 + hour) * 60 + minute) * 60'000 + static_cast<std::int64_t>(second) * 1000;
}

}  // namespace velk::llm_client
