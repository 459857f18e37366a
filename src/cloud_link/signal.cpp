#include "cloud_link/signal.hpp"

namespace velk::cloud_link {

void Signal::raise() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    listener = listener_;
  }
  cv_.notify_one();
  if (listener) listener();
}

bool Signal::wait_for(std::chrono::milliseconds limit, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, stop, limit, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Signal::take() {
  std::lock_guard lock(mutex_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

void Signal::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Broadcast::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

std::uint64_t Broadcast::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool Broadcast::wait_for(std::chrono::milliseconds limit) { return wait_for(limit, generation()); }

bool Broadcast::wait_for(std::chrono::milliseconds limit, std::uint64_t since) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return generation_ != since; });
}

void Cancel::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Cancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Cancel::sleep_for(std::chrono::milliseconds limit, std::stop_token stop) {
  return sleep_until(std::chrono::steady_clock::now() + limit, stop);
}

bool Cancel::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, stop, deadline, [&] { return cancelled_; });
  return !cancelled_ && !stop.stop_requested();
}

}  // namespace velk::cloud_link
