/*
 * Lets one attempt run at a time: start and run_now set a flag under the mutex, the work runs with
 * the mutex released, and finish clears the flag again. finish also turns the outcome into a
 * failure count and a retry time, then wakes run_now and wait_idle, which sleep on the same
 * condition variable. start obeys the retry time; run_now waits for the flag but ignores the
 * back-off.
 */
#include "util/fetch_guard.hpp"

#include "util/log.hpp"
#include "util/tasks.hpp"

#include <algorithm>
#include <exception>

namespace velk::util {

FetchGuard::FetchGuard(std::string name, BackOff back_off, Now now)
    : name_(std::move(name)), back_off_(back_off), now_(std::move(now)) {}

// Called with the mutex held, so a clock passed in must not call back into this guard.
std::chrono::steady_clock::time_point FetchGuard::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

bool FetchGuard::may_start() const {
  std::lock_guard lock(mutex_);
  return !running_ && (failures_ == 0 || now() >= retry_at_);
}

bool FetchGuard::in_flight() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint32_t FetchGuard::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

void FetchGuard::forget_failures() {
  std::lock_guard lock(mutex_);
  // retry_at_ keeps its old value, which no longer counts while failures_ is zero.
  failures_ = 0;
}

void FetchGuard::set_back_off(BackOff back_off) {
  std::lock_guard lock(mutex_);
  // Takes effect at the next failure; a retry time already set stays.
  back_off_ = back_off;
}

void FetchGuard::finish(bool ok) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    if (ok) {
      failures_ = 0;
    } else {
      // first, twice that, four times ... up to the ceiling
      const auto first = std::max(back_off_.first, std::chrono::milliseconds(1));
      auto wait = first;
      // With first 100 ms and most 350 ms the waits are 100, 200, then 400 cut to 350. Stopping at
      // the ceiling also keeps a long row of failures from overflowing the product.
      for (std::uint32_t i = 0; i < failures_ && wait < back_off_.most; ++i) wait *= 2;
      wait = std::min(wait, std::max(back_off_.most, first));
      ++failures_;
      retry_at_ = now() + wait;
    }
  }
  idle_.notify_all();
}

bool FetchGuard::start(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || (failures_ > 0 && now() < retry_at_)) return false;
    // Set under the same lock as the check, so two callers cannot both pass.
    running_ = true;
  }
  // The task keeps a bare this, so the guard has to outlive it.
  spawn_task(name_, [this, work = std::move(work)](std::stop_token stop) {
    bool ok = false;
    try {
      ok = work(stop);
    } catch (const std::exception& e) {
      logf("TASK", "{}: {}", name_, e.what());
    } catch (...) {
      logf("TASK", "{}: unbekannter Fehler", name_);
    }
    finish(ok);
  });
  return true;
}

bool FetchGuard::run_now(const Work& work, std::stop_token stop) {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !running_; });
    running_ = true;
  }
  bool ok = false;
  try {
    ok = work(stop);
  } catch (...) {
    // Without this the flag would stay set and block later attempts; the caller still gets the
    // exception.
    finish(false);
    throw;
  }
  finish(ok);
  return ok;
}

bool FetchGuard::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return !running_; });
}

}  // namespace velk::util
