#pragma once
// Wake-ups between the cloud link's tasks.
//   Signal    wakes one waiter; raised while nobody waits it is kept (once) and ends the next
//             wait at once. A listener (the session's event loop) hears every raise as well.
//   Broadcast wakes every waiter of the moment and keeps nothing.
//   Cancel    ends the sleeps of one task early (a task the session started and now stops).
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace velk::cloud_link {

class Signal {
 public:
  void raise();
  // True when raised (the raise is consumed); false after `limit` or when `stop` fired.
  bool wait_for(std::chrono::milliseconds limit, std::stop_token stop = {});
  // Consumes a kept raise without waiting.
  bool take();
  // While set, every raise also calls `listener` (outside the lock); the raise stays kept until
  // someone takes it.
  void set_listener(std::function<void()> listener);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::function<void()> listener_;
};

class Broadcast {
 public:
  void notify_all();
  // The count of notifications so far; a waiter that takes it before acting misses none.
  std::uint64_t generation();
  // True when notified after the call began (or after `since`, a generation taken earlier).
  bool wait_for(std::chrono::milliseconds limit);
  bool wait_for(std::chrono::milliseconds limit, std::uint64_t since);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

class Cancel {
 public:
  void cancel();
  bool cancelled() const;
  // Sleeps `limit`; false when cancelled or `stop` fired first.
  bool sleep_for(std::chrono::milliseconds limit, std::stop_token stop = {});
  // Sleeps until `deadline`; false when cancelled or `stop` fired first.
  bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool cancelled_ = false;
};

}  // namespace velk::cloud_link
