#pragma once
// Keeps streams alive while the side that should write waits for something else (a host waiting
// for its local model server): a "ping" frame on every watched stream that has been silent for
// the period. One long-lived thread serves all of them; a ping that would have to wait for room in
// the send buffer is skipped, so a peer that stops reading cannot hold that thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "mesh/quic/endpoint.hpp"

namespace velk::mesh {

class KeepAlive {
 public:
  explicit KeepAlive(std::chrono::milliseconds every);
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // One watched stream. Once it is destroyed no further ping goes out on the stream.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // The stream just carried a frame: its silence starts anew.
    void touched();

   private:
    friend class KeepAlive;
    Watch(KeepAlive& owner, std::uint64_t id) : owner_(owner), id_(id) {}
    KeepAlive& owner_;
    std::uint64_t id_;
  };

  // Watches `stream` until the watch ends. `gone` runs once (on the keep-alive thread, so it must
  // be quick) when a ping finds the stream or its connection closed: whoever waits for something
  // else can stop waiting for a peer that is no longer there.
  std::unique_ptr<Watch> watch(quic::Stream stream, std::function<void()> gone = {});
  std::chrono::milliseconds period() const { return every_; }

 private:
  struct Entry {
    quic::Stream stream;
    std::chrono::steady_clock::time_point last;
    std::function<void()> gone;
  };
  void run();

  std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::uint64_t, Entry> watched_;
  std::uint64_t next_id_ = 1;
  std::jthread thread_;
};

}  // namespace velk::mesh
