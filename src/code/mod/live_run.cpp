/*
 * Shares the state of one run between the code doing the work and the callers that watch, steer or
 * cancel it. Each concern has its own mutex and no method holds two at once, so their order never
 * matters. A cancel sets the flag, then requests the stop, then drops the open question.
 * clear_cancel() has to come before the next run, or that run's waits would get a token that is
 * already stopped.
 */
#include "code/mod/live_run.hpp"

#include <utility>

namespace velk::code {

std::string LiveRun::state() const {
  std::shared_lock lock(state_lock_);
  return state_.empty() ? std::string("idle") : state_;
}

void LiveRun::set_state(std::string state) {
  std::unique_lock lock(state_lock_);
  state_ = std::move(state);
}

void LiveRun::replace_state(std::initializer_list<std::string_view> from, std::string to) {
  std::unique_lock lock(state_lock_);
  for (std::string_view state : from) {
    if (state_ == state) {
      state_ = std::move(to);
      return;
    }
  }
}

bool LiveRun::start_if_idle(std::string state) {
  std::unique_lock lock(state_lock_);
  // Empty and "idle" both count as idle, as in state(). The exclusive lock spans test and write,
  // so two callers can't both find the run idle before either has written.
  if (!state_.empty() && state_ != "idle") return false;
  state_ = std::move(state);
  return true;
}

std::string LiveRun::thought() const {
  std::shared_lock lock(thought_lock_);
  return thought_;
}

void LiveRun::set_thought(std::string thought) {
  std::unique_lock lock(thought_lock_);
  thought_ = std::move(thought);
}

void LiveRun::push_steer(std::string note) {
  std::lock_guard lock(steer_lock_);
  steer_.push_back(std::move(note));
}

std::vector<std::string> LiveRun::take_steer() {
  std::lock_guard lock(steer_lock_);
  return std::exchange(steer_, {});
}

void LiveRun::set_pending(PendingRequest request) {
  std::optional<PendingRequest> old;
  {
    std::lock_guard lock(pending_lock_);
    old = std::exchange(pending_, std::move(request));
  }
  // `old` goes out of scope here, outside the lock, and its waiter sees the channel closed.
}

std::optional<PendingRequest> LiveRun::take_pending() {
  std::lock_guard lock(pending_lock_);
  return std::exchange(pending_, std::nullopt);
}

void LiveRun::restore_pending(PendingRequest request) {
  std::lock_guard lock(pending_lock_);
  if (!pending_) pending_ = std::move(request);
}

void LiveRun::cancel_and_drop() {
  cancel.exchange(true);
  {
    std::lock_guard lock(stop_lock_);
    stop_.request_stop();
  }
  auto dropped = take_pending();
}

void LiveRun::clear_cancel() {
  std::lock_guard lock(stop_lock_);
  cancel.store(false);
  // A stop source can't be reset once a stop was requested, so it is replaced. Tokens handed out
  // earlier stay stopped.
  if (stop_.stop_requested()) stop_ = std::stop_source();
}

std::stop_token LiveRun::stop_token() const {
  std::lock_guard lock(stop_lock_);
  return stop_.get_token();
}

void LiveRun::set_work_end(std::function<WorkEnd()> end) {
  std::lock_guard lock(work_lock_);
  work_end_ = std::move(end);
}

std::optional<LiveRun::WorkEnd> LiveRun::end_work() {
  std::function<WorkEnd()> end;
  {
    std::lock_guard lock(work_lock_);
    // Copied so that the callback runs without work_lock_ and a slow one doesn't hold up
    // set_work_end().
    end = work_end_;
  }
  if (!end) return std::nullopt;
  return end();
}

}  // namespace velk::code
