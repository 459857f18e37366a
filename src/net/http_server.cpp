#include "net/http_server.hpp"

#include "util/signal_stack.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::net {

using Clock = std::chrono::steady_clock;

bool set_no_delay(int socket_fd) {
  int on = 1;
  return ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

std::optional<int> framing_refusal(const httplib::Request& req) {
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1) return 400;
  if (codings == 0) return std::nullopt;
  if (lengths > 0) return 400;
  std::string coding = req.get_header_value("Transfer-Encoding");
  for (auto& c : coding) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (codings > 1 || coding != "chunked") return 501;
  return std::nullopt;
}

int listen_backlog() {
  int most = SOMAXCONN;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int value = 0;
    if (std::fscanf(f, "%d", &value) == 1 && value > most) most = value;
    std::fclose(f);
  }
  return most;
}

namespace {

// Grows a thread per waiting connection up to a bound; threads stay for later connections.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(max == 0 ? 1 : max) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    util::ensure_signal_stack();
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping with nothing left to do
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::size_t max_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// One connection under watch. `fd` is our own duplicate of the connection's socket, so a
// shutdown from the watchdog can never hit a descriptor number that was closed and reused.
struct LoopbackServer::Watch {
  int fd = -1;
  bool armed = true;
  bool close_after = false;
  Clock::time_point deadline;
};

namespace {

// cpp-httplib has no public call that serves one accepted connection, though its own (private,
// virtual) member does exactly that. An explicit instantiation may name a private member, so
// this takes its address once; it is called on the route-holding server, whose type does not
// override it, so the library's own code runs.
using ServeFn = bool (httplib::Server::*)(socket_t);
ServeFn g_serve = nullptr;
template <ServeFn F>
struct ExposeServe {
  static inline const bool taken = (g_serve = F, true);
};
template struct ExposeServe<&httplib::Server::process_and_close_socket>;

// The library's keep-alive loop goes on while the serving server's listening socket is valid;
// the route-holding server mirrors the acceptor's.
using ListenSocket = std::atomic<socket_t> httplib::Server::*;
ListenSocket g_listen_socket = nullptr;
template <ListenSocket M>
struct ExposeListenSocket {
  static inline const bool taken = (g_listen_socket = M, true);
};
template struct ExposeListenSocket<&httplib::Server::svr_sock_>;

// Accepts connections and hands each one to its owner.
class Acceptor : public httplib::Server {
 public:
  std::function<bool(socket_t)> serve;

 private:
  bool process_and_close_socket(socket_t sock) override { return serve(sock); }
};

thread_local LoopbackServer::Watch* t_watch = nullptr;
thread_local std::mutex* t_watch_mutex = nullptr;
}  // namespace

struct LoopbackServer::Impl {
  ServerLimits limits;
  Acceptor acceptor;
  bool accepting = true;
  std::mutex mutex;
  std::condition_variable cv;
  std::list<Watch> watches;
  bool stopping = false;
  std::thread watchdog;

  void run_watchdog() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      for (auto& w : watches) {
        if (!w.armed) continue;
        if (w.deadline <= now) {
          // Too slow: the blocked read returns and the server closes the connection.
          ::shutdown(w.fd, SHUT_RDWR);
          w.armed = false;
        } else if (w.deadline < next) {
          next = w.deadline;
        }
      }
      cv.wait_until(lock, next);
    }
  }
};

LoopbackServer::LoopbackServer(ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  // The arrival limit cuts off peers that trickle; within it, a sender the machine's load holds up
  // for more than the library's five seconds (between two parts of a large body) is no trickler.
  set_read_timeout(60, 0);
  impl_->acceptor.set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second process of the same
  // user bind a fixed port (the local API's 18493) beside us and take over some of its connections.
  impl_->acceptor.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const std::size_t max = limits.max_threads;
  impl_->acceptor.new_task_queue = [max] { return new ConnectionThreads(max); };
  impl_->acceptor.serve = [this](socket_t sock) { return serve_connection(sock); };
  // Called once an answer has been written: the next request on the connection gets a new
  // deadline, and a refused request's connection is closed.
  set_logger([this](const httplib::Request&, const httplib::Response&) {
    if (t_watch == nullptr) return;
    std::lock_guard lock(impl_->mutex);
    if (t_watch->close_after) {
      ::shutdown(t_watch->fd, SHUT_RDWR);
      t_watch->armed = false;
      return;
    }
    t_watch->armed = true;
    t_watch->deadline = Clock::now() + impl_->limits.arrival;
    impl_->cv.notify_all();
  });
  impl_->watchdog = std::thread([impl = impl_.get()] { impl->run_watchdog(); });
  set_pre_routing_handler([](const httplib::Request&, httplib::Response&) { return HandlerResponse::Unhandled; });
}

LoopbackServer::~LoopbackServer() {
  stop();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

// The library listens with a queue of 5 connections: a burst from the window (a page load, a
// dozen commands at once) found it full and waited a second for the retry, or was reset. Listening
// again on the same socket only changes the queue's length.
void LoopbackServer::widen_backlog() {
  socket_t sock = (impl_->acceptor.*g_listen_socket).load();
  if (sock != INVALID_SOCKET) ::listen(sock, listen_backlog());
}

int LoopbackServer::bind_to_any_port(const std::string& host, int socket_flags) {
  int port = impl_->acceptor.bind_to_any_port(host, socket_flags);
  if (port > 0) widen_backlog();
  return port;
}
bool LoopbackServer::bind_to_port(const std::string& host, int port, int socket_flags) {
  bool bound = impl_->acceptor.bind_to_port(host, port, socket_flags);
  if (bound) widen_backlog();
  return bound;
}
bool LoopbackServer::listen_after_bind() { return impl_->acceptor.listen_after_bind(); }
bool LoopbackServer::is_running() const { return impl_->acceptor.is_running(); }
void LoopbackServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->accepting = false;
    // Kept-alive connections end after their current request; one that waits for its next request
    // (a client keeps its connections for reuse) ends now, not when its keep-alive time is up.
    (this->*g_listen_socket).store(INVALID_SOCKET);
    for (auto& w : impl_->watches) {
      if (!w.armed || w.fd < 0) continue;
      ::shutdown(w.fd, SHUT_RDWR);
      w.armed = false;
    }
  }
  impl_->acceptor.stop();
}

bool LoopbackServer::serve_connection(socket_t sock) {
  set_no_delay(sock);
  std::list<Watch>::iterator it;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->accepting) (this->*g_listen_socket).store((impl_->acceptor.*g_listen_socket).load());
    it = impl_->watches.insert(impl_->watches.end(), Watch{});
    it->fd = ::dup(sock);
    it->armed = it->fd >= 0;
    it->deadline = Clock::now() + impl_->limits.arrival;
  }
  impl_->cv.notify_all();
  t_watch = &*it;
  t_watch_mutex = &impl_->mutex;
  const bool ok = (static_cast<httplib::Server&>(*this).*g_serve)(sock);
  t_watch = nullptr;
  t_watch_mutex = nullptr;
  int fd;
  {
    std::lock_guard lock(impl_->mutex);
    fd = it->fd;
    impl_->watches.erase(it);
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

void LoopbackServer::request_arrived() {
  if (t_watch == nullptr) return;
  std::lock_guard lock(*t_watch_mutex);
  t_watch->armed = false;
}

void LoopbackServer::allow_body(std::size_t bytes) {
  if (t_watch == nullptr || bytes == 0) return;
  const auto rate = std::max<std::size_t>(impl_->limits.body_bytes_per_second, 1);
  const auto extra = std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
  std::lock_guard lock(*t_watch_mutex);
  // Only later: the watchdog wakes at the old deadline and finds the new one.
  t_watch->deadline += extra;
}

void LoopbackServer::close_after_answer() {
  if (t_watch == nullptr) return;
  std::lock_guard lock(*t_watch_mutex);
  t_watch->close_after = true;
}

httplib::Server::Handler LoopbackServer::arrived(Handler handler) {
  return [h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    request_arrived();
    h(req, res);
  };
}

LoopbackServer& LoopbackServer::Get(const std::string& pattern, Handler handler) {
  httplib::Server::Get(pattern, arrived(std::move(handler)));
  return *this;
}
LoopbackServer& LoopbackServer::Post(const std::string& pattern, Handler handler) {
  httplib::Server::Post(pattern, arrived(std::move(handler)));
  return *this;
}
LoopbackServer& LoopbackServer::Put(const std::string& pattern, Handler handler) {
  httplib::Server::Put(pattern, arrived(std::move(handler)));
  return *this;
}
LoopbackServer& LoopbackServer::Delete(const std::string& pattern, Handler handler) {
  httplib::Server::Delete(pattern, arrived(std::move(handler)));
  return *this;
}

LoopbackServer& LoopbackServer::Patch(const std::string& pattern, Handler handler) {
  httplib::Server::Patch(pattern, arrived(std::move(handler)));
  return *this;
}

LoopbackServer& LoopbackServer::set_pre_routing_handler(HandlerWithResponse handler) {
  httplib::Server::set_pre_routing_handler(
      [h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (auto status = framing_refusal(req)) {
          res.status = *status;
          res.set_content(*status == 400 ? "the request's length is given twice" : "unknown transfer coding",
                          "text/plain; charset=utf-8");
          close_after_answer();
          return HandlerResponse::Handled;
        }
        return h(req, res);
      });
  return *this;
}

LoopbackServer& LoopbackServer::PostBody(const std::string& pattern, BodyLimit limit, BodyRefusal refuse,
                                         BodyHandler handler) {
  httplib::Server::Post(pattern, [this, limit = std::move(limit), refuse = std::move(refuse), handler = std::move(handler)](
                                     const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    const std::size_t max = limit(req);
    std::string body;
    bool announced_length = false;
    if (req.has_header("Content-Length")) {
      // The framing check and the routes' own checks refused an unusable or too large length.
      const std::string text = req.get_header_value("Content-Length");
      std::size_t announced = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
      if (ec == std::errc() && end == text.data() + text.size() && announced <= max) {
        body.reserve(announced);
        allow_body(announced);
        announced_length = true;
      }
    }
    bool too_large = false;
    const bool read = reader([&](const char* data, std::size_t n) {
      if (n > max - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      if (!announced_length) allow_body(n);
      return true;
    });
    if (!read) {
      close_after_answer();
      refuse(res, too_large ? 413 : 400);
      return;
    }
    request_arrived();
    handler(req, std::move(body), res);
  });
  return *this;
}

}  // namespace velk::net
