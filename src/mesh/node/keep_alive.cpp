/*
 * Runs one thread that wakes at short intervals and writes a ping on each watched stream that has
 * been silent for the period. Watches register, refresh and remove their entries under the same
 * mutex the thread holds while it writes, so a KeepAlive must outlive its watches. The destructor
 * sets the stop flag, wakes the thread and joins it.
 */
#include "mesh/node/keep_alive.hpp"

#include <algorithm>

#include "mesh/wire/frame.hpp"
#include "util/service_thread.hpp"

namespace velk::mesh {

using Clock = std::chrono::steady_clock;

KeepAlive::KeepAlive(std::chrono::milliseconds every) : every_(every) {
  thread_ = util::start_service_thread("mesh keep-alive", [this] { run(); });
}

KeepAlive::~KeepAlive() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

KeepAlive::Watch::~Watch() {
  std::lock_guard lock(owner_.mutex_);
  owner_.watched_.erase(id_);
}

void KeepAlive::Watch::touched() {
  std::lock_guard lock(owner_.mutex_);
  if (auto it = owner_.watched_.find(id_); it != owner_.watched_.end()) it->second.last = Clock::now();
}

std::unique_ptr<KeepAlive::Watch> KeepAlive::watch(quic::Stream stream, std::function<void()> gone) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  watched_.emplace(id, Entry{std::move(stream), Clock::now(), std::move(gone)});
  cv_.notify_all();
  return std::unique_ptr<Watch>(new Watch(*this, id));
}

void KeepAlive::run() {
  static const std::string ping = encode_frame(msg::Ping{});
  // A quarter of the period, between 5 ms and 1 s: a period of 100 ms is checked every 25 ms, one
  // of 20 s every second.
  const auto tick = std::clamp<std::chrono::milliseconds>(every_ / 4, std::chrono::milliseconds(5),
                                                          std::chrono::milliseconds(1000));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    cv_.wait_for(lock, tick, [&] { return stopping_; });
    const auto now = Clock::now();
    for (auto& [id, entry] : watched_) {
      if (now - entry.last < every_) continue;
      // Under the lock, so a watch that ends waits for a ping in flight; a full buffer skips it.
      auto sent = entry.stream.write(ping, std::chrono::milliseconds(0));
      // Set even when the ping was skipped or failed, so the next try comes a whole period later
      // and not on the next tick.
      entry.last = now;
      // A timeout only means a full buffer, not a lost peer. The callback runs with the mutex
      // held, so it must not touch or destroy a watch, which would wait for that same mutex.
      if (!sent && sent.error() != quic::write_timeout_text && entry.gone) {
        entry.gone();
        entry.gone = nullptr;
      }
    }
  }
}

}  // namespace velk::mesh
