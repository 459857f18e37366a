#include "net/http_server.hpp"

#include "net/http_server_loop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <vector>

namespace velk::net {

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

// Accepts connections and hands each one to its owner, on the accepting thread itself.
class Acceptor : public httplib::Server {
 public:
  std::function<void(socket_t)> serve;
  socket_t listening() const { return svr_sock_.load(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    serve(sock);
    return true;
  }
};

class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The library's own socket stream reads and writes without our limits; this one reads what the
// loop read first, then the socket, waiting only while the body's time lasts.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(LoopbackServer::Connection& c, const ServerLimits& limits, std::chrono::seconds write_limit)
      : c_(c), limits_(limits), write_limit_(write_limit), start_(Clock::now()) {}

  bool is_readable() const override {
    if (c_.taken < c_.buffer.size()) return true;
    return wait_for(POLLIN, remaining());
  }
  bool is_writable() const override { return wait_for(POLLOUT, write_limit_) && alive(); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.taken == c_.buffer.size()) {
      // Nothing left of what came: more from the socket, while the body's time lasts.
      if (c_.taken > 0) {
        c_.buffer.clear();
        c_.taken = 0;
      }
      for (;;) {
        const auto left = remaining();
        if (left <= std::chrono::milliseconds(0) || !wait_for(POLLIN, left)) return -1;
        char piece[16u << 10];
        const ssize_t n = ::recv(c_.fd, piece, sizeof piece, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return n;
        received_ += static_cast<std::size_t>(n);
        c_.buffer.append(piece, static_cast<std::size_t>(n));
        break;
      }
    }
    const std::size_t n = std::min(size, c_.buffer.size() - c_.taken);
    std::memcpy(ptr, c_.buffer.data() + c_.taken, n);
    c_.taken += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const std::string_view data(ptr, size);
    if (!wrote_ && held_.empty() && holds_back(data)) {
      // The head of an answer of known length goes out with the body's first bytes, in one
      // segment: two would mean two deliveries and two wake-ups of the peer for one answer.
      held_.assign(data);
      return static_cast<ssize_t>(size);
    }
    wrote_ = true;
    while (!held_.empty()) {
      iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<char*>(ptr), size}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      const ssize_t n = ::sendmsg(c_.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLOUT, write_limit_)) continue;
        return -1;
      }
      const auto sent = static_cast<std::size_t>(n);
      if (sent < held_.size()) {
        held_.erase(0, sent);
        continue;
      }
      held_.clear();
      return static_cast<ssize_t>(sent - parts[0].iov_len);
    }
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLOUT, write_limit_)) continue;
      return -1;
    }
  }

  // Sends a head still held (an answer whose body was empty or never came); false when it could not.
  bool flush() {
    if (held_.empty()) return true;
    std::string head = std::move(held_);
    held_.clear();
    wrote_ = true;
    for (std::size_t at = 0; at < head.size();) {
      const ssize_t n = write(head.data() + at, head.size() - at);
      if (n < 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  std::chrono::milliseconds remaining() const {
    const auto deadline = body_deadline(start_, limits_.arrival, received_, limits_.body_bytes_per_second);
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  }
  // An answer's head whose length is announced: its body follows at once (or the request ends).
  static bool holds_back(std::string_view data) {
    if (!data.starts_with("HTTP/1.") || !data.ends_with("\r\n\r\n")) return false;
    const auto head = data.substr(0, data.size() - 2);
    return head.find("\r\nContent-Length: ") != std::string_view::npos &&
           head.find("\r\nTransfer-Encoding: ") == std::string_view::npos;
  }
  bool wait_for(short what, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    for (;;) {
      pollfd p{c_.fd, what, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 1'000'000)));
      if (r > 0) return (p.revents & (what | POLLHUP | POLLERR)) != 0;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  // The peer has not closed the connection (bytes it sent do not count as a close).
  bool alive() const {
    pollfd p{c_.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(c_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  template <class F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  LoopbackServer::Connection& c_;
  const ServerLimits& limits_;
  std::chrono::milliseconds write_limit_;
  Clock::time_point start_;
  std::size_t received_ = 0;
  std::string held_;    // a head waiting for its body's first bytes
  bool wrote_ = false;  // something of this answer went out
};

thread_local LoopbackServer::Connection* t_connection = nullptr;

}  // namespace

struct LoopbackServer::Impl {
  Impl(LoopbackServer& owner, ServerLimits l)
      : limits(l), workers(l.max_threads, l.untrusted_threads, l.worker_idle, l.kept_workers), loop(owner, l, workers) {}
  ServerLimits limits;
  Acceptor acceptor;
  Workers workers;
  Loop loop;
  std::mutex mutex;
  bool stopped = false;
  TrustTest trust;
  std::vector<std::pair<std::regex, BodyLimit>> body_routes;
};

LoopbackServer::LoopbackServer(ServerLimits limits) : impl_(std::make_unique<Impl>(*this, limits)) {
  impl_->acceptor.set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second process of the same
  // user bind a fixed port (the local API's 18493) beside us and take over some of its connections.
  // The library (0.11) opens its listening socket with a plain socket() and offers no way to open
  // it ourselves; this hook runs right after, on the same thread, before the socket is bound: a
  // program we start must not hold our port after we end.
  impl_->acceptor.set_socket_options([](socket_t sock) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->acceptor.new_task_queue = [] { return new InlineQueue(); };
  impl_->acceptor.serve = [this](socket_t sock) {
    // The programs we start (the sandbox, tools, model servers) must not keep our connections open.
    // The library accepts with a plain accept() and hands the socket over only here, so this is
    // its first moment; a program started in between holds a copy until it ends or execs again,
    // and the loop's shutdown ends the connection for the peer all the same.
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    set_no_delay(sock);
    const int flags = ::fcntl(sock, F_GETFL, 0);
    ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    auto c = std::make_unique<Connection>();
    c->fd = sock;
    c->deadline = Clock::now() + impl_->limits.arrival;
    impl_->loop.add(std::move(c));
  };
  set_pre_routing_handler([](const httplib::Request&, httplib::Response&) { return HandlerResponse::Unhandled; });
}

LoopbackServer::~LoopbackServer() { stop(); }

// The library listens with a queue of 5 connections: a burst from the window (a page load, a
// dozen commands at once) found it full and waited a second for the retry, or was reset. Listening
// again on the same socket only changes the queue's length.
void LoopbackServer::widen_backlog() {
  socket_t sock = impl_->acceptor.listening();
  if (sock == INVALID_SOCKET) return;
  ::listen(sock, listen_backlog());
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
bool LoopbackServer::listen_after_bind() {
  // A kept-alive connection waits for its next request this long (and never past the arrival
  // limit) in the loop.
  const auto idle = std::min<std::int64_t>(static_cast<std::int64_t>(keep_alive_timeout_sec_) * 1000,
                                           impl_->limits.arrival.count());
  impl_->loop.idle_ms = std::max<std::int64_t>(idle, 1);
  {
    // The library's streamed answers go on while the serving server's listening socket is valid:
    // this one mirrors the acceptor's until the stop.
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped) svr_sock_ = impl_->acceptor.listening();
  }
  return impl_->acceptor.listen_after_bind();
}
bool LoopbackServer::is_running() const { return impl_->acceptor.is_running(); }

void LoopbackServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    svr_sock_ = INVALID_SOCKET;
  }
  impl_->acceptor.stop();
  impl_->loop.stop();
  impl_->workers.stop();
}

LoopbackServer& LoopbackServer::set_trust_test(TrustTest test) {
  impl_->trust = std::move(test);
  return *this;
}

bool LoopbackServer::trusted(const httplib::Request& head) const { return !impl_->trust || impl_->trust(head); }

std::size_t LoopbackServer::body_limit_of(const httplib::Request& head) const {
  if (head.method == "POST") {
    for (const auto& [pattern, limit] : impl_->body_routes)
      if (std::regex_match(head.path, pattern)) return limit(head);
  }
  // Other routes read their own bodies, after the pre-routing handler has had its say on the head.
  return 0;
}

void LoopbackServer::serve(std::unique_ptr<Connection> c) {
  Workers& workers = impl_->workers;
  workers.busy(c.get());
  t_connection = c.get();
  bool keep = false;
  {
    ConnectionStream stream(*c, impl_->limits, std::chrono::seconds(std::max<time_t>(write_timeout_sec_, 1)));
    const bool last = c->served + 1 >= std::max<std::size_t>(keep_alive_max_count_, 1);
    bool closed = false;
    const bool answered = process_request(stream, last, closed, nullptr);
    const bool ok = stream.flush() && answered;
    ++c->served;
    keep = ok && !closed && !last && !c->close_after;
  }
  t_connection = nullptr;
  impl_->loop.give_back(c->reserved);
  workers.done(c.get());
  c->next_request();
  if (!keep) {
    ::shutdown(c->fd, SHUT_RDWR);
    return;  // closes it
  }
  // The next request is waited for in the loop, not here.
  const auto now = Clock::now();
  c->idle = c->buffer.empty();
  c->deadline = now + (c->idle ? std::chrono::milliseconds(impl_->loop.idle_ms.load()) : impl_->limits.arrival);
  impl_->loop.add(std::move(c));
}

void LoopbackServer::request_arrived() {
  if (t_connection != nullptr) t_connection->arrived = true;
}

void LoopbackServer::close_after_answer() {
  if (t_connection != nullptr) t_connection->close_after = true;
}

namespace {
httplib::Server::Handler arrived(httplib::Server::Handler handler) {
  return [h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    LoopbackServer::request_arrived();
    h(req, res);
  };
}
}  // namespace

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
  impl_->body_routes.emplace_back(std::regex(pattern), limit);
  httplib::Server::Post(pattern, [limit = std::move(limit), refuse = std::move(refuse), handler = std::move(handler)](
                                     const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    const std::size_t max = limit(req);
    std::string body;
    std::size_t announced = 0;
    bool sized = false;
    if (req.has_header("Content-Length")) {
      // The framing check and the routes' own checks refused an unusable or too large length.
      const std::string text = req.get_header_value("Content-Length");
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
      sized = ec == std::errc() && end == text.data() + text.size() && announced <= max;
    }
    // A body the loop read ahead whole, with nothing after it, becomes the route's body in place:
    // a large upload is held once, not once by the connection and again here.
    Connection* ahead = t_connection;
    const bool in_place = sized && announced > 0 && ahead != nullptr && ahead->head_end > 0 &&
                          ahead->need == ahead->head_end + announced && ahead->buffer.size() == ahead->need;
    if (sized && !in_place) body.reserve(announced);
    std::size_t count = 0;
    bool too_large = false;
    const bool read = reader([&](const char* data, std::size_t n) {
      if (n > max - count) {
        too_large = true;
        return false;
      }
      count += n;
      if (!in_place) body.append(data, n);
      return true;
    });
    if (read && in_place) {
      if (count == announced && ahead->taken == ahead->need) {
        body = std::move(ahead->buffer);
        body.erase(0, ahead->head_end);
        ahead->buffer.clear();
        ahead->taken = 0;
      } else {
        // Not what the loop held after all: the request cannot be answered from it.
        close_after_answer();
        refuse(res, 400);
        return;
      }
    }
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
