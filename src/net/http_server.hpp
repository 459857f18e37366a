#pragma once
// The HTTP server every loopback service uses (the window's bridge, the local API, test stubs): a
// cpp-httplib server that
//   - sets TCP_NODELAY on every connection, so a kept-alive request answers as fast as a new one
//     (without it, split writes wait for the peer's delayed acknowledgement, ~40 ms each);
//   - gives every connection a thread of its own (up to `max_threads`), so a few slow peers never
//     hold up the others;
//   - bounds the time one request may take to arrive (head and body), from the connection's start
//     or the end of the previous answer on it: a peer that trickles bytes is cut off. A PostBody
//     route's body adds time in proportion to its size, so a large upload on a loaded machine
//     is not cut off as a trickle;
//   - listens with the system's longest queue of waiting connections, so a burst is never refused.
//
// Use it like httplib::Server; its Get/Post/Put/Delete/Patch mark the request as arrived before the
// handler runs (a handler that takes its time is never cut off):
//   net::LoopbackServer server;
//   server.Post("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   int port = server.bind_to_any_port("127.0.0.1");
//   std::thread t([&] { server.listen_after_bind(); });
// A pre-routing handler that refuses a request calls close_after_answer(), so a body that was
// not read is never taken for the next request. Before it, every request's framing is checked:
// a Content-Length beside a Transfer-Encoding, or two Content-Lengths, get 400, a transfer coding
// other than chunked 501 (the shapes by which a request's end is read differently by two readers).
// PostBody routes read their body here, held to a limit whether it has a length or comes in
// chunks.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velk::net {

struct ServerLimits {
  // How long a request's head and body may take to arrive.
  std::chrono::milliseconds arrival{10000};
  // Connections served at once; later ones wait for a free thread.
  std::size_t max_threads = 256;
  // A PostBody route's body adds a second to the arrival limit for every this many bytes (announced
  // up front, or as its chunks come).
  std::size_t body_bytes_per_second = 256u << 10;
};

// The routes, handlers and settings live in this object (an httplib::Server); accepting runs on
// an inner server of its own, whose connections this one serves under watch.
class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(ServerLimits limits = {});
  ~LoopbackServer() override;

  // Binding, listening and stopping (the same calls as httplib::Server's).
  int bind_to_any_port(const std::string& host, int socket_flags = 0);
  bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
  bool listen_after_bind();
  bool is_running() const;
  void stop();

  LoopbackServer& Get(const std::string& pattern, Handler handler);
  LoopbackServer& Post(const std::string& pattern, Handler handler);
  LoopbackServer& Put(const std::string& pattern, Handler handler);
  LoopbackServer& Delete(const std::string& pattern, Handler handler);
  LoopbackServer& Patch(const std::string& pattern, Handler handler);

  // Runs after the framing check, before any body is read.
  LoopbackServer& set_pre_routing_handler(HandlerWithResponse handler);

  using BodyLimit = std::function<std::size_t(const httplib::Request&)>;
  // Answers a body that cannot be taken: 413 (longer than the limit) or 400 (cut off).
  using BodyRefusal = std::function<void(httplib::Response&, int status)>;
  using BodyHandler = std::function<void(const httplib::Request&, std::string body, httplib::Response&)>;
  // A POST route whose body is read into one buffer (of the announced length, when there is one),
  // never past limit(request) bytes; the handler then has it whole. A refused body's connection
  // closes with the answer.
  LoopbackServer& PostBody(const std::string& pattern, BodyLimit limit, BodyRefusal refuse, BodyHandler handler);

  // From a handler on the connection's own thread: the connection closes once this answer is out.
  static void close_after_answer();
  // From a handler on the connection's own thread: the request has arrived; no deadline until the
  // answer is out. Get/Post/Put/Delete call it for their handlers.
  static void request_arrived();

  struct Watch;

 private:
  bool serve_connection(socket_t sock);
  // From a PostBody route on the connection's own thread: `bytes` more of a body may arrive.
  void allow_body(std::size_t bytes);
  void widen_backlog();
  Handler arrived(Handler handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status that refuses a request's framing (400 or 501, above), none when it is sound.
std::optional<int> framing_refusal(const httplib::Request& req);

// Sets TCP_NODELAY on a connected socket; false when the system refused.
bool set_no_delay(int socket_fd);

// The longest queue of waiting connections the system allows (its somaxconn, at least SOMAXCONN):
// every LoopbackServer listens with it.
int listen_backlog();

}  // namespace velk::net
