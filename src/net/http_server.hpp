#pragma once
// The HTTP server every loopback service uses (the window's bridge, the local API, test stubs): a
// cpp-httplib server whose connections are watched so that slow or hostile peers cost no thread:
//   - one loop (epoll) reads every request's head, and the body of a PostBody route, without a
//     thread per connection; a request goes to a worker only once it has arrived (or its body is
//     one the route reads as it comes: chunked, larger than the route takes, after "Expect", or
//     a route of another kind);
//   - a head must arrive within the arrival limit; a body gets that limit plus time in proportion
//     to the bytes that have come so far, so a large upload on a loaded machine goes on while a
//     sender that pauses is cut off;
//   - a kept-alive connection waits for its next request in the loop, not on a worker;
//   - workers are threads kept for later requests (up to `max_threads`, ending after a while
//     without one); a request that the
//     owner's trust test does not pass (a peer without the token) gets at most `untrusted_threads`
//     of them and never has its body read ahead, so such peers cannot take the window's place;
//   - every connection sets TCP_NODELAY, so a kept-alive request answers as fast as a new one;
//   - it listens with the system's longest queue of waiting connections, so a burst is never
//     refused.
//
// Use it like httplib::Server:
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
  // How long a request's head may take to arrive, and its body before the time its size adds.
  std::chrono::milliseconds arrival{10000};
  // Requests served at once (an open event stream holds one for its life).
  std::size_t max_threads = 256;
  // A body's time grows by a second for every this many bytes that have come.
  std::size_t body_bytes_per_second = 256u << 10;
  // Of the workers, the most that requests failing the trust test may hold at once.
  std::size_t untrusted_threads = 4;
  // A trusted request's body of an announced length that its PostBody route takes is read in the
  // loop before a worker takes the request; all bodies held so at once stay within this total.
  std::size_t read_ahead_total = 256u << 20;
  // A worker that has waited this long for a request ends, down to `kept_workers`: a burst of
  // clients must not leave hundreds of threads behind for the rest of the run.
  std::chrono::milliseconds worker_idle{10000};
  std::size_t kept_workers = 2;
};

// The routes, handlers and settings live in this object (an httplib::Server); accepting runs on
// an inner server of its own, which hands each connection to the loop.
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

  // Decides on a request's head alone (method, path, query, headers; no body) whether it comes
  // from the owner's own client (it carries the token). Runs in the loop: quick, no input or
  // output. Without one every request is trusted.
  using TrustTest = std::function<bool(const httplib::Request&)>;
  LoopbackServer& set_trust_test(TrustTest test);

  using BodyLimit = std::function<std::size_t(const httplib::Request&)>;
  // Answers a body that cannot be taken: 413 (longer than the limit) or 400 (cut off).
  using BodyRefusal = std::function<void(httplib::Response&, int status)>;
  using BodyHandler = std::function<void(const httplib::Request&, std::string body, httplib::Response&)>;
  // A POST route whose body is read into one buffer (of the announced length, when there is one),
  // never past limit(request) bytes; the handler then has it whole. A refused body's connection
  // closes with the answer. `limit` also runs in the loop on the head alone (quick, no I/O).
  LoopbackServer& PostBody(const std::string& pattern, BodyLimit limit, BodyRefusal refuse, BodyHandler handler);

  // From a handler on the connection's own thread: the connection closes once this answer is out.
  static void close_after_answer();
  // From a handler on the connection's own thread: the request has arrived whole, so a stop lets
  // its answer out (Get/Post/Put/Delete/Patch and PostBody call it for their handlers; one that
  // reads its own body calls it after). The time limits apply only while the server waits for
  // bytes, never to a handler's work.
  static void request_arrived();

  struct Connection;
  struct Loop;

 private:
  friend struct Loop;
  // On a worker: answers the requests of a connection whose head (and body, when read ahead) has
  // arrived; hands it back to the loop to wait for the next one, or closes it.
  void serve(std::unique_ptr<Connection> connection);
  void widen_backlog();
  std::size_t body_limit_of(const httplib::Request& head) const;
  bool trusted(const httplib::Request& head) const;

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
