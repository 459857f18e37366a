#pragma once
// Inside the loopback server: a connection, the loop that reads heads (and bodies read ahead),
// and the workers that answer requests once they have arrived. Only http_server*.cpp use it.
#include "net/http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velk::net {

using Clock = std::chrono::steady_clock;

// The longest head the loop waits for; a peer that sends more without ending it is cut off.
inline constexpr std::size_t kMaxHead = 32u << 10;

struct LoopbackServer::Connection {
  int fd = -1;
  std::string buffer;     // bytes that came and no request has taken yet
  std::size_t taken = 0;  // of buffer, what the request being answered has read
  std::size_t scanned = 0;  // of buffer, searched for the head's end
  Clock::time_point deadline;
  bool idle = false;         // kept alive, no byte of the next request yet
  std::size_t head_end = 0;  // once the head is whole: its length with the blank line
  std::size_t need = 0;      // the bytes to hold before a worker takes it (head and a body read ahead)
  Clock::time_point body_start;
  std::size_t reserved = 0;  // bytes of a body read ahead, counted against the total
  bool trusted = true;
  std::size_t served = 0;    // requests answered
  bool close_after = false;
  // The request being answered has arrived whole (its handler runs): a stop lets it finish.
  std::atomic<bool> arrived{false};

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
  // Forgets the request just answered: its bytes leave the buffer.
  void next_request();
};
using ConnectionPtr = std::unique_ptr<LoopbackServer::Connection>;

// Threads kept for later requests, up to `most`; jobs of untrusted requests run on at most
// `untrusted_most` of them at once and wait in a bounded queue beyond that. A thread that waited
// `idle_limit` for a job ends while more than `kept` remain.
class Workers {
 public:
  Workers(std::size_t most, std::size_t untrusted_most,
          std::chrono::milliseconds idle_limit = std::chrono::seconds(10), std::size_t kept = 2);
  ~Workers();
  // False when the job cannot be taken (stopping, or the untrusted queue is full).
  bool submit(std::function<void()> job, bool trusted);
  // Connections whose requests are being answered: stop() cuts those still arriving.
  void busy(LoopbackServer::Connection* c);
  void done(LoopbackServer::Connection* c);
  // Shuts down the sockets of requests still arriving (a handler's answer is let out; streamed
  // answers end with the server's stop) and waits for the threads (but the calling one).
  void stop();
  // Threads waiting for a job (what a test waits for before it submits).
  std::size_t idle() const;
  // Threads alive (running a job or waiting for one).
  std::size_t threads() const;

 private:
  void work();

  // Under the lock, from a worker whose wait ran out: moves its own thread to `retired_` and
  // hands back the threads retired before it, for the caller to join once unlocked.
  std::vector<std::thread> retire();

  std::size_t most_, untrusted_most_;
  std::chrono::milliseconds idle_limit_;
  std::size_t kept_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> trusted_, untrusted_;
  std::size_t running_untrusted_ = 0;
  std::size_t idle_ = 0;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;  // ended or ending; joined by the next to retire, or the stop
  std::set<LoopbackServer::Connection*> busy_;
  bool stopping_ = false;
};

// One thread that waits on every connection that is not being answered: for its head (within the
// arrival limit), for a body read ahead (whose time grows with what came), for a kept-alive
// connection's next request.
struct LoopbackServer::Loop {
  Loop(LoopbackServer& owner, ServerLimits limits, Workers& workers);
  ~Loop();
  // From any thread: a new connection, or one whose request was answered.
  void add(ConnectionPtr connection);
  void stop();
  // The kept-alive connection's wait for its next request (set by the owner before serving).
  std::atomic<std::int64_t> idle_ms{5000};

 private:
  void run();
  void watch(ConnectionPtr connection);
  void readable(int fd);
  // After new bytes: the head's end, the decision to read ahead, the hand-over.
  void progress(int fd);
  void hand_over(int fd);
  void close(int fd);
  bool reserve(std::size_t bytes);
  void release(LoopbackServer::Connection& c);

  LoopbackServer& owner_;
  ServerLimits limits_;
  Workers& workers_;
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::vector<ConnectionPtr> incoming_;
  bool stopping_ = false;
  std::unordered_map<int, ConnectionPtr> held_;  // the loop thread's own
  std::atomic<std::size_t> reserved_{0};
  // What one read takes at most; the loop's own piece holds it when a buffer has no room.
  static constexpr std::size_t kPiece = 64u << 10;
  std::unique_ptr<char[]> piece_;
  std::thread thread_;

 public:
  // Of the read-ahead total, what a worker gives back once its request is answered.
  void give_back(std::size_t bytes) { reserved_ -= bytes; }
};

// How long a body may take: the arrival limit from its start, and a second for every
// `bytes_per_second` bytes of it that came.
Clock::time_point body_deadline(Clock::time_point start, std::chrono::milliseconds arrival, std::size_t received,
                                std::size_t bytes_per_second);

// The request's method, target, query and headers from a head ending in a blank line; false when
// it does not read (the worker's full parser then answers it).
bool read_head(std::string_view head, httplib::Request& req);

}  // namespace velk::net
