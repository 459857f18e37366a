#include "testkit/cloud_stub.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace velk::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// Changes ASCII letters only, whatever the locale, so recorded header names can be compared in one
// spelling.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Query values as the cloud reads them: "%XX" decoded (sync paths and root names travel encoded).
std::string percent_decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it stays as it is, so stoi never sees bad input. "a%2Fb"
    // becomes "a/b", while "100%" and "%zz" come out unchanged. A "+" is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits the target at the first "?": "/a?x=1&&y" gives the path "/a" and the parameters x="1" and
// y="". Only values are decoded; the path and the parameter names stay as they were sent.
RecordedRequest record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  std::string target(req.target());
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    std::size_t at = 0;
    // The bound includes size() so that a trailing "&" is harmless: at then equals the size,
    // substr gives an empty pair, and the loop ends because no further "&" is found.
    while (at <= query.size()) {
      auto amp = query.find('&', at);
      std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        r.params.emplace_back(pair.substr(0, eq), eq == std::string::npos ? std::string() : percent_decoded(pair.substr(eq + 1)));
      }
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
  }
  for (const auto& field : req) r.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
  r.body = req.body();
  return r;
}

http::response<http::string_body> to_response(const Reply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::content_type, reply.content_type);
  // set replaces a field of the same name, so a Content-Type among the reply's own headers wins
  // over content_type, and of two equal names the last one stays.
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = reply.body();
  res.keep_alive(keep_alive);
  // Has to come after the body is in place, since it derives Content-Length from it.
  res.prepare_payload();
  return res;
}

}  // namespace

// ---- websocket peers ----------------------------------------------------------------------------

struct WsPeer::State {
  RecordedRequest request;
  std::shared_ptr<asio::io_context> ioc;
  websocket::stream<tcp::socket>* ws = nullptr;  // lives on the peer's thread while it runs
  // Guards frames, pongs, ended, close_received and ready, which tests read from their own
  // threads. ws, out and writing need no lock because only the peer's thread touches them.
  mutable std::mutex mutex;
  std::vector<WsFrame> frames;
  std::vector<std::string> pongs;
  bool ended = false;
  bool close_received = false;
  bool ready = false;  // the handshake is done and the peer's loop takes posted work
  std::atomic<bool> hold_reads{false};
  std::atomic<int> fd{-1};  // the socket, for the size of what waits unread
  std::atomic<std::size_t> written{0};  // bytes of the frames written to the socket so far
  std::deque<std::pair<bool, std::string>> out;  // binary?, data
  bool writing = false;
  // Acts on each frame as it arrives (on the peer's thread), beside recording it.
  std::function<void(const WsFrame&)> on_frame;
};

WsPeer::WsPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}

const RecordedRequest& WsPeer::request() const { return state_->request; }

namespace {

// Starts the next queued write, if there is one. The stream allows one write at a time, so writing
// holds back later calls until the completion handler calls this again. Runs on the peer's thread
// only.
void pump_out(const std::shared_ptr<WsPeer::State>& s) {
  if (!s->ws || s->writing || s->out.empty()) return;
  s->writing = true;
  s->ws->binary(s->out.front().first);
  // The buffer points into the front element, which therefore stays in the queue until the write
  // completes; adding at the back of a deque does not move it. A failed write is also popped, but
  // not counted in written.
  s->ws->async_write(asio::buffer(s->out.front().second), [s](error_code ec, std::size_t) {
    if (!ec) s->written += s->out.front().second.size();
    s->writing = false;
    s->out.pop_front();
    pump_out(s);
  });
}

// Can be called from any thread. Data posted before the handshake is done waits in out, because ws
// is still null then, and run_peer sends it once the stream is set.
void post_send(const std::shared_ptr<WsPeer::State>& s, bool binary, std::string data) {
  asio::post(*s->ioc, [s, binary, data = std::move(data)]() mutable {
    s->out.emplace_back(binary, std::move(data));
    pump_out(s);
  });
}

}  // namespace

void WsPeer::send_text(std::string text) { post_send(state_, false, std::move(text)); }
void WsPeer::send_json(const nlohmann::json& value) { send_text(value.dump()); }
void WsPeer::send_binary(std::string bytes) { post_send(state_, true, std::move(bytes)); }

// Unlike the send calls this is not queued: without a live stream the ping is lost. The payload
// goes through c_str(), so it ends at the first zero byte.
void WsPeer::send_ping(std::string payload) {
  auto s = state_;
  asio::post(*s->ioc, [s, payload = std::move(payload)] {
    if (s->ws) s->ws->async_ping(websocket::ping_data(payload.c_str()), [](error_code) {});
  });
}

// Starts the closing handshake with the normal code. The pending read in run_peer then ends with
// an error, which lets the loop run out of work.
void WsPeer::close() {
  auto s = state_;
  asio::post(*s->ioc, [s] {
    if (s->ws) s->ws->async_close(websocket::close_code::normal, [](error_code) {});
  });
}

// Ends the TCP connection without a websocket close frame, so the client sees the stream break off
// rather than an orderly goodbye.
void WsPeer::drop() {
  auto s = state_;
  asio::post(*s->ioc, [s] {
    if (!s->ws) return;
    error_code ec;
    s->ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    s->ws->next_layer().close(ec);
  });
}

void WsPeer::abort() {
  auto s = state_;
  asio::post(*s->ioc, [s] {
    if (!s->ws) return;
    error_code ec;
    // With linger on and a time of zero, close discards unsent data and resets the connection,
    // where drop ends it with a normal shutdown.
    s->ws->next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    // Cleared before the close, since the system may give the same descriptor number to another
    // socket afterwards and unread_bytes would then ask about that one.
    s->fd = -1;
    s->ws->next_layer().close(ec);
  });
}

// Takes effect after the read already under way: one more message can still be recorded before the
// peer parks. After resume_reads, reading starts again at the next timer tick, within about 20 ms.
void WsPeer::hold_reads() { state_->hold_reads = true; }
void WsPeer::resume_reads() { state_->hold_reads = false; }
std::size_t WsPeer::written_bytes() const { return state_->written.load(); }

// Asks the kernel how many bytes lie in the socket's receive buffer. They are raw bytes, frame
// headers included, and bytes the stream has already taken in are not counted. A peer that is not
// running gives 0.
std::size_t WsPeer::unread_bytes() const {
  int waiting = 0;
  const int fd = state_->fd.load();
  if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

std::vector<WsFrame> WsPeer::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

// Works on a copy of the frames, parsed anew on each call. Binary frames and text that is not JSON
// are left out, so an index here need not match the index in frames().
std::vector<nlohmann::json> WsPeer::messages() const {
  std::vector<nlohmann::json> out;
  for (const auto& f : frames()) {
    if (f.binary) continue;
    auto j = nlohmann::json::parse(f.data, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> WsPeer::messages_of(std::string_view type) const {
  std::vector<nlohmann::json> out;
  for (auto& m : messages())
    if (m.is_object() && m.value("type", "") == type) out.push_back(std::move(m));
  return out;
}

std::vector<std::string> WsPeer::pongs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

bool WsPeer::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool WsPeer::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

bool WsPeer::close_frame_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->close_received;
}

// Looks every 5 ms and once more after the limit, so a condition that came true during the last
// sleep still counts. The condition runs without the mutex held and can call the peer's locking
// getters.
bool WsPeer::wait(const std::function<bool()>& ready, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

bool WsPeer::wait_message(std::string_view type, std::size_t count, std::chrono::milliseconds limit) const {
  return wait([&] { return messages_of(type).size() >= count; }, limit);
}

// ---- the server ---------------------------------------------------------------------------------

struct CloudLinkStub::State {
  struct WsRoute {
    std::string prefix;
    WsCheck check;
    std::string subprotocol;
    std::optional<int> proxy_port;
    WsFrameHandler on_frame;
  };

  // Guards the routes, peers, requests, account, polls and the lists of threads, contexts and
  // sockets. It is not recursive, so handlers and checks are called after it is released.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> exact;
  std::vector<std::tuple<std::string, std::string, Handler>> prefixes;  // method, prefix, handler
  std::vector<WsRoute> ws_routes;
  std::vector<std::pair<std::string, std::shared_ptr<WsPeer>>> peers;  // route prefix, peer
  std::vector<RecordedRequest> requests;
  Account account;
  int polls = 0;

  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  int port = 0;
  std::thread accept_thread;
  std::vector<std::thread> connections;
  std::vector<std::shared_ptr<asio::io_context>> contexts;
  // Weak, so that the list does not keep a finished connection's socket open; the connection's
  // thread owns it.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  bool stopping = false;

  // Records the request first, so it shows up in requests() even when nothing matches. The handler
  // is copied out and called without the lock: it can use the stub itself, but may run on several
  // connection threads at once.
  std::optional<Reply> http_answer(const RecordedRequest& r) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(r);
      if (auto it = exact.find({r.method, r.path}); it != exact.end()) {
        handler = it->second;
      } else {
        std::size_t best = 0;
        for (const auto& [method, prefix, h] : prefixes) {
          // The longest prefix of the same method wins: for "/api/sync/x", "/api/sync/" beats
          // "/api/". An exact path has already won over both.
          if (method == r.method && r.path.starts_with(prefix) && prefix.size() >= best) {
            best = prefix.size();
            handler = h;
          }
        }
      }
    }
    if (!handler) return std::nullopt;
    return handler(r);
  }

  // Picks the longest matching prefix and returns a copy, so the route stays valid if a test
  // replaces it while the connection is being served.
  std::optional<WsRoute> ws_route_for(const std::string& path) {
    std::lock_guard lock(mutex);
    std::optional<WsRoute> best;
    for (const auto& r : ws_routes)
      if (path.starts_with(r.prefix) && (!best || r.prefix.size() > best->prefix.size())) best = r;
    return best;
  }
};

namespace {

// The write error is dropped on purpose of flow: a kept connection notices a vanished client at
// its next read, and the others are closed right after.
void write_reply(tcp::socket& sock, const Reply& reply, unsigned version, bool keep_alive) {
  error_code ec;
  auto res = to_response(reply, version, keep_alive);
  http::write(sock, res, ec);
}

// A reply that never finishes (`stall`) or breaks off (`cut`): its head promises one byte more
// than the pieces that go out. A stalled one then keeps the connection open, silent, until the
// peer goes away or the stub stops.
void write_unfinished(tcp::socket& sock, const Reply& reply) {
  const std::string body = reply.body();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // A body of 10 bytes is announced as 11, so the client goes on waiting for a byte that never
  // comes.
  head += "Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n";
  error_code ec;
  asio::write(sock, asio::buffer(head), ec);
  if (!ec && !body.empty()) asio::write(sock, asio::buffer(body), ec);
  // A cut reply returns here and the caller closes the connection. A stalled one stays in the read
  // loop below, which throws away whatever arrives until the socket fails.
  if (ec || !reply.stall) return;
  char sink[4096];
  while (!ec) sock.read_some(asio::buffer(sink), ec);
}

// Joins the accepted connection to 127.0.0.1:port: the upgrade request and whatever followed it
// go first, then bytes flow both ways until either side ends.
void run_proxy(tcp::socket& sock, const http::request<http::string_body>& req, beast::flat_buffer& rest, int port) {
  // The target server performs the websocket handshake itself; its answer passes back as plain
  // bytes, and the stub sees no frames. If the port does not accept, the client's connection just
  // closes without an HTTP answer.
  error_code ec;
  tcp::socket out(sock.get_executor());
  out.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return;
  http::request<http::string_body> copy = req;
  http::write(out, copy, ec);
  if (ec) return;
  if (rest.size() > 0) asio::write(out, rest.data(), ec);
  pollfd fds[2] = {{sock.native_handle(), POLLIN, 0}, {out.native_handle(), POLLIN, 0}};
  char buf[32768];
  for (;;) {
    if (::poll(fds, 2, 500) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-up and error count as readable too, so that read_some reports the end and the relay
      // stops. A poll that times out leaves both revents at zero and the loop simply goes round
      // again.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      tcp::socket& from = i == 0 ? sock : out;
      tcp::socket& to = i == 0 ? out : sock;
      std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) {
        done = true;
        break;
      }
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) done = true;
    }
    if (done) break;
  }
  out.close(ec);
}

// Runs one websocket connection on the calling thread from the handshake to its end. The handlers
// capture local variables by reference, which holds because they are invoked only inside run(),
// while this frame exists.
void run_peer(const std::shared_ptr<WsPeer::State>& s, tcp::socket sock, http::request<http::string_body> req,
              const std::string& subprotocol) {
  websocket::stream<tcp::socket> ws(std::move(sock));
  // The decorator has to be set before accept, as it adds the chosen subprotocol to the handshake
  // response.
  if (!subprotocol.empty()) {
    ws.set_option(websocket::stream_base::decorator(
        [subprotocol](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, subprotocol); }));
  }
  ws.read_message_max(64u << 20);
  // Each message sent goes out as a single frame, not split by the stream.
  ws.auto_fragment(false);
  error_code ec;
  ws.accept(req, ec);
  if (ec) {
    std::lock_guard lock(s->mutex);
    s->ended = true;
    return;
  }
  // Called while a read is in progress, so no pongs are recorded while reads are held. The stream
  // answers pings by itself.
  ws.control_callback([s](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(s->mutex);
    s->pongs.emplace_back(payload);
  });
  beast::flat_buffer buffer;
  // While reads are held the loop still needs work, or it would end and close the connection:
  // a timer looks every few milliseconds whether the socket is still open.
  asio::steady_timer parked(*s->ioc);
  // Declared ahead of park because the two call each other: a read parks when reads are held, and
  // the timer starts the next read when they are released.
  std::function<void()> read_next;
  std::function<void()> park = [&] {
    parked.expires_after(std::chrono::milliseconds(20));
    parked.async_wait([&](error_code) {
      // After drop or abort no new timer is set, so the loop runs out of work and ends even though
      // reads are still held.
      if (!ws.next_layer().is_open()) return;
      if (s->hold_reads) {
        park();
      } else {
        read_next();
      }
    });
  };
  read_next = [&] {
    ws.async_read(buffer, [&](error_code rec, std::size_t) {
      if (rec) {
        std::lock_guard lock(s->mutex);
        s->ended = true;
        // Tells a finished closing handshake from a connection that just broke; ended is set in
        // both cases.
        if (rec == websocket::error::closed) s->close_received = true;
        return;
      }
      WsFrame frame{ws.got_binary(), beast::buffers_to_string(buffer.data())};
      {
        std::lock_guard lock(s->mutex);
        s->frames.push_back(frame);
      }
      // Called without the lock, so the handler can read frames() and finds this frame already in
      // it. It must not wait for a later frame, because it occupies the very thread that would
      // read it.
      if (s->on_frame) s->on_frame(frame);
      // async_read appends to the buffer; without this the next message would begin with the
      // previous one.
      buffer.consume(buffer.size());
      if (s->hold_reads) {
        park();
      } else {
        read_next();
      }
    });
  };
  // Posted before run() so the loop has work from the start. The stream and descriptor are set
  // before ready, so whoever sees ready can rely on posted work finding them.
  asio::post(*s->ioc, [&] {
    s->ws = &ws;
    s->fd = ws.next_layer().native_handle();
    {
      std::lock_guard lock(s->mutex);
      s->ready = true;
    }
    pump_out(s);
    read_next();
  });
  // Runs until the read fails (the connection ended) and no work is left.
  s->ioc->run();
  // The stream is a local of this function, so the pointer has to go before it does.
  s->ws = nullptr;
  s->fd = -1;
  std::lock_guard lock(s->mutex);
  s->ended = true;
}

void serve_connection(const std::shared_ptr<CloudLinkStub::State>& st, std::shared_ptr<asio::io_context> ioc,
                      const std::shared_ptr<tcp::socket>& held) {
  tcp::socket& sock = *held;
  // Lives across the requests of one connection, because a read can take in bytes that belong to
  // the next request.
  beast::flat_buffer buffer;
  for (;;) {
    // Sync batches and parts run to tens of MiB, beyond the parser's default limit.
    http::request_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    error_code ec;
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    auto req = parser.release();
    RecordedRequest rec = record(req);
    if (websocket::is_upgrade(req)) {
      auto route = st->ws_route_for(rec.path);
      if (!route) {
        {
          std::lock_guard lock(st->mutex);
          st->requests.push_back(rec);
        }
        write_reply(sock, text_reply("no websocket here", 404), req.version(), false);
        return;
      }
      if (route->check) {
        // The check runs without the lock and before the request is recorded, so it may query the
        // stub, and requests() does not yet contain the request being checked.
        if (auto refused = route->check(rec)) {
          {
            std::lock_guard lock(st->mutex);
            st->requests.push_back(rec);
          }
          write_reply(sock, *refused, req.version(), false);
          return;
        }
      }
      {
        std::lock_guard lock(st->mutex);
        st->requests.push_back(rec);
      }
      if (route->proxy_port) {
        run_proxy(sock, req, buffer, *route->proxy_port);
        return;
      }
      auto ps = std::make_shared<WsPeer::State>();
      ps->request = rec;
      ps->ioc = ioc;
      auto peer = std::make_shared<WsPeer>(ps);
      if (route->on_frame) {
        // The handler is stored in the state that the peer owns; a strong pointer here would make
        // a cycle that keeps both alive.
        std::weak_ptr<WsPeer> weak = peer;
        ps->on_frame = [weak, handler = route->on_frame](const WsFrame& frame) {
          if (auto p = weak.lock()) handler(p, frame);
        };
      }
      {
        std::lock_guard lock(st->mutex);
        // Listed before the handshake has happened, so peers() can return one that is not ready
        // yet, or one whose handshake failed. Ended peers stay in the list.
        st->peers.emplace_back(route->prefix, peer);
      }
      run_peer(ps, std::move(sock), std::move(req), route->subprotocol);
      return;
    }
    auto reply = st->http_answer(rec);
    if (reply && (reply->stall || reply->cut)) {
      write_unfinished(sock, *reply);
      return;
    }
    const bool keep = req.keep_alive();
    write_reply(sock, reply ? *reply : text_reply("not found", 404), req.version(), keep);
    if (!keep) return;
  }
}

void accept_loop(const std::shared_ptr<CloudLinkStub::State>& st) {
  for (;;) {
    // A context of its own per connection means that running or stopping one websocket loop does
    // not affect the others.
    auto ioc = std::make_shared<asio::io_context>();
    auto sock = std::make_shared<tcp::socket>(*ioc);
    error_code ec;
    st->acceptor.accept(*sock, ec);
    std::lock_guard lock(st->mutex);
    // Checked under the same mutex that stop() takes to set the flag, so no connection thread is
    // added once stopping is set. A client accepted at that moment is just closed.
    if (ec || st->stopping) return;
    sock->set_option(tcp::no_delay(true), ec);
    st->sockets.push_back(sock);
    st->contexts.push_back(ioc);
    st->connections.emplace_back([st, ioc, sock] { serve_connection(st, ioc, sock); });
  }
}

// "Bearer abc" gives "abc". The match is exact in case and spacing, and anything else gives an
// empty string, which authorized() refuses.
std::string bearer(const RecordedRequest& r) {
  std::string v = r.header("authorization");
  return v.starts_with("Bearer ") ? v.substr(7) : std::string();
}

}  // namespace

CloudLinkStub::CloudLinkStub() : state_(std::make_shared<State>()) {
  auto& st = *state_;
  // Port 0 lets the system pick a free one, so stubs can run side by side. The socket already
  // listens when the constructor returns, and an early client waits in the queue until the thread
  // accepts it.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st.acceptor.open(ep.protocol());
  st.acceptor.set_option(tcp::acceptor::reuse_address(true));
  st.acceptor.bind(ep);
  st.acceptor.listen();
  st.port = st.acceptor.local_endpoint().port();
  st.accept_thread = std::thread([s = state_] { accept_loop(s); });
}

CloudLinkStub::~CloudLinkStub() { stop(); }

// Ends and joins all threads; a second call returns at once. It must not be called from a handler
// or check, since those run on the threads joined here.
void CloudLinkStub::stop() {
  auto& st = *state_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(st.mutex);
    if (st.stopping) return;
    st.stopping = true;
    // Wakes the blocking accept and every connection that waits for bytes.
    ::shutdown(st.acceptor.native_handle(), SHUT_RDWR);
    // A socket still held is still open, so its descriptor is still its own.
    for (auto& weak : st.sockets)
      if (auto sock = weak.lock(); sock && sock->is_open()) ::shutdown(sock->native_handle(), SHUT_RDWR);
    // Ends the websocket loops. Their sockets were moved into the stream, so the shutdown above
    // does not reach them.
    for (auto& c : st.contexts) c->stop();
  }
  // Joined first: after this nobody adds to connections, and the move below takes the complete
  // list.
  if (st.accept_thread.joinable()) st.accept_thread.join();
  {
    std::lock_guard lock(st.mutex);
    threads = std::move(st.connections);
  }
  // Joined without the mutex, because a connection that is still finishing may need it.
  for (auto& t : threads)
    if (t.joinable()) t.join();
  error_code ec;
  st.acceptor.close(ec);
}

int CloudLinkStub::port() const { return state_->port; }
std::string CloudLinkStub::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// The same method and path again replaces the earlier handler, so a test can change an answer
// midway; a handler already running finishes as it was.
void CloudLinkStub::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->exact[{std::move(method), std::move(path)}] = std::move(handler);
}

void CloudLinkStub::on_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(state_->mutex);
  auto& list = state_->prefixes;
  // Compares before the strings are moved from, and removes the old entry so that each method and
  // prefix pair has one handler.
  std::erase_if(list, [&](const auto& e) { return std::get<0>(e) == method && std::get<1>(e) == prefix; });
  list.emplace_back(std::move(method), std::move(prefix), std::move(handler));
}

void CloudLinkStub::ws_route(std::string prefix, WsCheck check, std::string subprotocol, WsFrameHandler on_frame) {
  std::lock_guard lock(state_->mutex);
  // Plain and proxied routes share one list, so registering a prefix here also replaces a
  // proxy_route on it, and the other way round. Connections already made keep their old route.
  std::erase_if(state_->ws_routes, [&](const auto& r) { return r.prefix == prefix; });
  state_->ws_routes.push_back(
      {std::move(prefix), std::move(check), std::move(subprotocol), std::nullopt, std::move(on_frame)});
}

void CloudLinkStub::proxy_route(std::string prefix, int port, WsCheck check) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->ws_routes, [&](const auto& r) { return r.prefix == prefix; });
  state_->ws_routes.push_back({std::move(prefix), std::move(check), std::string(), port, {}});
}

// Compares with the route's registered prefix, not the requested path: a connection to
// "/api/pc/vnc/1" is found under "/api/pc/vnc/". The order is that of the upgrades.
std::vector<std::shared_ptr<WsPeer>> CloudLinkStub::peers(std::string_view prefix) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<WsPeer>> out;
  for (const auto& [route, peer] : state_->peers)
    if (route == prefix) out.push_back(peer);
  return out;
}

// index counts from 0, so 1 waits for the second connection on the route. Gives nullptr when the
// limit passes; ready is never reset, so the peer returned may already have ended.
std::shared_ptr<WsPeer> CloudLinkStub::wait_peer(std::string_view prefix, std::size_t index,
                                            std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A peer is handed out once its loop runs, so what a test posts to it (a close, a ping) is
    // never run before the peer can act on it.
    auto list = peers(prefix);
    if (list.size() > index && list[index]->ready()) return list[index];
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<RecordedRequest> CloudLinkStub::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// The path is compared whole and without its query. Entries can be moved because requests()
// returned a copy.
std::vector<RecordedRequest> CloudLinkStub::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

std::size_t CloudLinkStub::count(std::string_view path) const { return requests_to(path).size(); }

// change runs with the mutex held, which makes several edits one step for the handlers. It must
// not call the stub's locking methods, such as account() or on(), or it would deadlock.
void CloudLinkStub::with_account(const std::function<void(Account&)>& change) {
  std::lock_guard lock(state_->mutex);
  change(state_->account);
}

CloudLinkStub::Account CloudLinkStub::account() const {
  std::lock_guard lock(state_->mutex);
  return state_->account;
}

bool CloudLinkStub::authorized(const RecordedRequest& request) const {
  std::string token = bearer(request);
  // An empty token is refused even if the account's token is empty too.
  return !token.empty() && token == account().token;
}

void CloudLinkStub::serve_account() {
  // The handlers are stored inside the state, so a strong pointer would keep it alive for ever.
  // lock() succeeds while a handler runs, because the connection's thread holds the state.
  std::weak_ptr<State> weak = state_;
  auto account_of = [weak]() {
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    return s->account;
  };
  const std::string base = base_url();
  auto refused = json_reply({{"error", "unauthorized"}}, 401);
  // Wraps an answer so that requests without the account's token get 401. The token is looked up
  // at each request, so a change through with_account applies from the next one.
  auto guard = [this, refused](auto answer) {
    return [this, refused, answer](const RecordedRequest& r) -> Reply { return authorized(r) ? answer(r) : refused; };
  };

  on("POST", "/api/device/start", [account_of, base](const RecordedRequest&) {
    auto a = account_of();
    return json_reply({{"code", a.device_code},
                       {"user_code", a.user_code},
                       {"verify_url", a.verify_url.empty() ? base + "/verify" : a.verify_url}});
  });
  on("POST", "/api/device/poll", [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    auto body = r.json();
    if (!body.is_object() || body.value("code", "") != s->account.device_code)
      return json_reply({{"error", "unknown code"}}, 403);
    if (s->account.deny) return json_reply({{"error", "expired"}}, 410);
    // With polls_before_approval at 2, the first two polls see 0 and 1 and get 428, and the third
    // gets the token. Wrong codes and denied polls return earlier and do not count; the counter is
    // never reset.
    if (s->polls++ < s->account.polls_before_approval) return json_reply({{"error", "pending"}}, 428);
    return json_reply({{"token", s->account.token}, {"email", s->account.email}});
  });
  // Not guarded: it answers an empty object whatever token is sent, and leaves the account as it
  // is.
  on("POST", "/api/device/logout", [](const RecordedRequest&) { return json_reply(nlohmann::json::object()); });
  on("POST", "/api/pair", guard([account_of](const RecordedRequest&) {
       auto a = account_of();
       return json_reply(a.pair, a.pair_status);
     }));
  on("GET", "/api/me", guard([account_of](const RecordedRequest&) {
       auto a = account_of();
       return json_reply(a.me, a.me_status);
     }));
  on("GET", "/api/ai/status", guard([account_of](const RecordedRequest&) {
       auto a = account_of();
       return json_reply(a.ai_status, a.ai_status_code);
     }));
  on("GET", "/api/tokens", guard([account_of](const RecordedRequest&) { return json_reply(account_of().tokens); }));
  on("POST", "/api/skills/submit", guard([account_of](const RecordedRequest&) {
       auto a = account_of();
       return json_reply(a.submit, a.submit_status);
     }));
  auto ws_check = [this, refused](const RecordedRequest& r) -> std::optional<Reply> {
    if (authorized(r)) return std::nullopt;
    return refused;
  };
  // Neither route has a frame handler, so the peers only record what arrives, and a test answers
  // through wait_peer.
  ws_route("/api/pc/ws", ws_check);
  ws_route("/api/pc/vnc/", ws_check);
}

}  // namespace velk::testkit
