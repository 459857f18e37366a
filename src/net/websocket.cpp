/*
 * Opens a WebSocket client connection over plain TCP or TLS and carries whole messages on it, with
 * every result handed to a callback. An attempt goes from address parsing through name lookup, TCP
 * connect and, for wss, a TLS handshake to the HTTP upgrade, and then hands over the connection.
 * From there writes leave one at a time from a queue, and a requested close waits until that queue
 * is empty. A failed read or write, a finished close or a drop marks the connection broken, which
 * later reads, sends and closes check. Nothing here locks, so calls on a connection and its
 * handlers must not run at the same time.
 */
#include "net/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <deque>
#include <functional>
#include <iterator>
#include <variant>

#include "net/asio_sockets.hpp"
#include "util/ascii.hpp"
#include "util/version.hpp"

namespace velk::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The TLS context of one connection: the system's roots, or SSL_CERT_FILE / SSL_CERT_DIR as they
// are set when the connection starts.
std::shared_ptr<asio::ssl::context> tls_context() {
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  c->set_default_verify_paths();
  // Makes the handshake fail when the server's certificate chain does not verify. The host name is
  // a separate check, added per connection in connect.
  c->set_verify_mode(asio::ssl::verify_peer);
  return c;
}

}  // namespace

std::optional<WsAddress> parse_ws_url(std::string_view url) {
  WsAddress a;
  std::string scheme = util::lower_ascii(url.substr(0, url.find("://")));
  // Must come before the `+ 3` below, which would wrap around if the separator had not been found.
  if (url.find("://") == std::string_view::npos) return std::nullopt;
  if (scheme == "wss") {
    a.tls = true;
  } else if (scheme != "ws") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(url.find("://") + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment has no place in an HTTP request target, so it is cut off here.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // The brackets keep the colons of an IPv6 address apart from the one before the port. The host
  // is stored without them, and host_header puts them back.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // The cast keeps bytes above 127 from comparing as negative numbers, which would count them as
  // control characters.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return std::nullopt;
  if (!port.empty()) {
    // The length and digit checks keep std::stoi from throwing, since it sees at most 99999.
    // "65536" passes both and is refused by the range check.
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    if (std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) return std::nullopt;
  }
  a.host = std::string(host);
  a.port = port.empty() ? std::string(a.tls ? "443" : "80") : std::string(port);
  a.target = target.empty() ? std::string("/") : std::string(target);
  if (a.target.front() == '?') a.target.insert(a.target.begin(), '/');
  for (char c : a.target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 127) return std::nullopt;
  return a;
}

// Refuses control characters other than tab. A carriage return or line feed in a value would end
// its header line early and change the request.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Streams and queue state of one connection. Members are destroyed in reverse order, so `tls` has
// to stay declared before `ws`.
struct WsConnection::Impl {
  asio::io_context& ioc;
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that refers to it
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  beast::flat_buffer buffer;
  // The front entry is the message being written. It stays until its write ends, because the write
  // refers to its bytes; adding at the back of a deque does not move it.
  std::deque<std::pair<WsMessage, Done>> queue;
  bool writing = false;
  bool closing = false;
  Done on_closed;
  bool broken = false;

  explicit Impl(asio::io_context& c) : ioc(c) {}

  // Calls `f` with whichever stream is held, or not at all before one is created. `f` must compile
  // for both types but runs at most once, so callers may move captures out of it.
  template <class F>
  void with(F&& f) {
    if (auto* p = std::get_if<PlainWs>(&ws)) f(*p);
    if (auto* t = std::get_if<TlsWs>(&ws)) f(*t);
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can only delete Impl where that type is complete.
WsConnection::~WsConnection() = default;

bool WsConnection::broken() const { return impl_->broken; }

namespace {

// The state of one connection attempt, kept alive by the handlers that hold it.
struct Attempt {
  WsRequest request;
  WsAddress address;
  std::shared_ptr<WsConnection> conn;
  tcp::resolver resolver;
  tcp::resolver::results_type endpoints;
  // async_handshake fills this in later, so it must live as long as the attempt and not on a stack
  // frame.
  websocket::response_type response;
  WsConnection::Connected done;
  bool finished = false;
  Attempt(asio::io_context& ioc, WsRequest r, WsAddress a, WsConnection::Connected d)
      : request(std::move(r)), address(std::move(a)), resolver(ioc), done(std::move(d)) {}
  // Reports the outcome once; later calls do nothing. The callback is moved out first, so what it
  // captured is released on return rather than held by the attempt.
  void finish(std::expected<std::shared_ptr<WsConnection>, std::string> result) {
    if (finished) return;
    finished = true;
    auto cb = std::move(done);
    cb(std::move(result));
  }
};

// Leaves out the port when it is the scheme's default: with tls, port "443" gives "example.org",
// while without tls it gives "example.org:443". A host with a colon gets brackets, as in
// "[::1]:8443".
std::string host_header(const WsAddress& a) {
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  const bool default_port = (a.tls && a.port == "443") || (!a.tls && a.port == "80");
  return default_port ? host : host + ":" + a.port;
}

// Has to run before the handshake, since the handshake timeout and the request decorator act on
// it. A connect limit of zero means no handshake timeout.
template <class Ws>
void configure(Ws& ws, const WsRequest& request) {
  websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeout.handshake_timeout = request.connect_limit.count() > 0
                                  ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.connect_limit)
                                  : websocket::stream_base::none();
  // A connection on which nothing arrives is left open, and no pings are sent by a timer.
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
  ws.read_message_max(request.max_message);
  ws.auto_fragment(false);
  Headers headers = request.headers;
  std::string subprotocol = request.subprotocol;
  // The stream keeps the decorator beyond this call, so it captures copies. Since `set` replaces,
  // a caller's User-Agent wins over the default one, and a given subprotocol wins over a header of
  // the same name.
  ws.set_option(websocket::stream_base::decorator([headers, subprotocol](websocket::request_type& req) {
    req.set(http::field::user_agent, "VELK/" + std::string(util::version()));
    for (const auto& h : headers) req.set(h.name, h.value);
    if (!subprotocol.empty()) req.set(http::field::sec_websocket_protocol, subprotocol);
  }));
}

// Tries the resolved addresses from `next` on in turn, each on a socket opened close-on-exec (Asio's
// own connect would open a plain one), until one connects, the connect limit is over or none is
// left: `then(error)`.
void connect_each(const std::shared_ptr<Attempt>& at, beast::tcp_stream& lowest,
                  tcp::resolver::results_type::const_iterator next, error_code last,
                  std::function<void(error_code)> then) {
  // `last` is unset only when the lookup gave no addresses at all; otherwise the error of the last
  // address tried is reported.
  if (next == at->endpoints.end()) {
    then(last ? last : error_code(asio::error::host_not_found));
    return;
  }
  const tcp::endpoint endpoint = *next;
  error_code ec;
  open_close_on_exec(lowest.socket(), endpoint.protocol(), ec);
  if (ec) {
    connect_each(at, lowest, std::next(next), ec, std::move(then));
    return;
  }
  lowest.async_connect(endpoint, [at, &lowest, next, then = std::move(then)](error_code ec2) mutable {
    // The deadline is set once in connect and covers all addresses, so after a timeout there is no
    // time for another one. An aborted operation means the socket was closed, which also ends the
    // search.
    if (!ec2 || ec2 == beast::error::timeout || ec2 == asio::error::operation_aborted) {
      then(ec2);
      return;
    }
    connect_each(at, lowest, std::next(next), ec2, std::move(then));
  });
}

template <class Ws>
void upgrade(const std::shared_ptr<Attempt>& at, Ws& ws) {
  // From here the WebSocket stream's own timeouts apply, and the TCP stream's deadline must not
  // cut in. With a limit of 10 s, a lookup of 4 s leaves 6 s for connecting and TLS, and then the
  // upgrade gets 10 s of its own.
  beast::get_lowest_layer(ws).expires_never();
  configure(ws, at->request);
  ws.async_handshake(at->response, host_header(at->address), at->address.target, [at](error_code ec) {
    if (ec) {
      if (ec == websocket::error::upgrade_declined || at->response.result_int() != 0) {
        const int status = static_cast<int>(at->response.result_int());
        if (status != 101 && status != 0) {
          at->finish(std::unexpected("websocket handshake refused: " + status_text(status)));
          return;
        }
      }
      at->finish(std::unexpected(ec.message()));
      return;
    }
    at->finish(at->conn);
  });
}

}  // namespace

// Bad input is reported through a posted handler, so `done` does not run inside this call. Both
// checks come before any stream is made.
void WsConnection::connect(asio::io_context& ioc, WsRequest request, Connected done) {
  auto address = parse_ws_url(request.url);
  if (!address) {
    asio::post(ioc, [done = std::move(done)] { done(std::unexpected(std::string("invalid websocket address"))); });
    return;
  }
  for (const auto& h : request.headers) {
    if (!header_value_ok(h.value)) {
      asio::post(ioc, [done = std::move(done)] { done(std::unexpected(std::string("token"))); });
      return;
    }
  }
  auto impl = std::make_unique<Impl>(ioc);
  if (address->tls) {
    impl->tls = tls_context();
    impl->ws.emplace<TlsWs>(ioc, *impl->tls);
  } else {
    impl->ws.emplace<PlainWs>(ioc);
  }
  auto at = std::make_shared<Attempt>(ioc, std::move(request), std::move(*address), std::move(done));
  at->conn = std::make_shared<WsConnection>(std::move(impl));
  auto* plain = std::get_if<PlainWs>(&at->conn->impl().ws);
  auto* tls = std::get_if<TlsWs>(&at->conn->impl().ws);
  // The reference stays valid because the stream sits in the heap-allocated Impl, which the
  // attempt captured by the handlers keeps alive.
  beast::tcp_stream& lowest = plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls);
  if (at->request.connect_limit.count() > 0) lowest.expires_after(at->request.connect_limit);
  at->resolver.async_resolve(
      at->address.host, at->address.port, [at, &lowest](error_code ec, tcp::resolver::results_type results) {
        if (ec) {
          at->finish(std::unexpected(ec.message()));
          return;
        }
        at->endpoints = std::move(results);
        connect_each(at, lowest, at->endpoints.begin(), {}, [at, &lowest](error_code ec2) {
          if (ec2) {
            at->finish(std::unexpected(ec2.message()));
            return;
          }
          // Small messages go out without waiting to be joined with later ones. An error here is
          // ignored, as the connection works without the option.
          lowest.socket().set_option(tcp::no_delay(true), ec2);
          auto& var = at->conn->impl().ws;
          if (auto* p = std::get_if<PlainWs>(&var)) {
            upgrade(at, *p);
            return;
          }
          auto& t = std::get<TlsWs>(var);
          auto& ssl = t.next_layer();
          // The server name must be set before the handshake, because a server with several hosts
          // picks its certificate by it.
          if (!SSL_set_tlsext_host_name(ssl.native_handle(), at->address.host.c_str())) {
            at->finish(std::unexpected(std::string("TLS: server name not accepted")));
            return;
          }
          ssl.set_verify_callback(asio::ssl::host_name_verification(at->address.host));
          ssl.async_handshake(asio::ssl::stream_base::client, [at](error_code ec3) {
            if (ec3) {
              at->finish(std::unexpected("TLS: " + ec3.message()));
              return;
            }
            upgrade(at, std::get<TlsWs>(at->conn->impl().ws));
          });
        });
      });
}

// Delivers one message or one error; the caller calls again for the next message and must not have
// two reads pending.
void WsConnection::read(Received on_message) {
  auto self = shared_from_this();
  if (impl_->broken) {
    asio::post(impl_->ioc, [on_message = std::move(on_message)] { on_message(std::unexpected(std::string("closed"))); });
    return;
  }
  impl_->with([&](auto& ws) {
    ws.async_read(impl_->buffer, [self, on_message = std::move(on_message), &ws](error_code ec, std::size_t) {
      if (ec) {
        self->impl_->broken = true;
        // These endings all reach the caller as "closed"; any other error keeps its own text.
        const bool ended = ec == websocket::error::closed || ec == asio::error::eof ||
                           ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted;
        on_message(std::unexpected(ended ? std::string("closed") : ec.message()));
        return;
      }
      WsMessage m;
      m.kind = ws.got_text() ? WsKind::text : WsKind::binary;
      m.data = beast::buffers_to_string(self->impl_->buffer.data());
      // Without this the next message would be appended to the one just delivered.
      self->impl_->buffer.consume(self->impl_->buffer.size());
      on_message(std::move(m));
    });
  });
}

namespace {

void write_next(const std::shared_ptr<WsConnection>& self, WsConnection::Impl& impl);

// Runs the close callback at most once. The field is cleared before the call, as a moved-from
// std::function need not be empty.
void finish_close(WsConnection::Impl& impl, const std::string& error) {
  if (!impl.on_closed) return;
  auto cb = std::move(impl.on_closed);
  impl.on_closed = nullptr;
  cb(error);
}

void start_close(const std::shared_ptr<WsConnection>& self, WsConnection::Impl& impl) {
  impl.with([&](auto& ws) {
    ws.async_close(websocket::close_reason{}, [self, &impl](error_code ec) {
      // Set after a clean close too, so that later reads and sends answer "closed".
      impl.broken = true;
      finish_close(impl, ec ? ec.message() : std::string());
    });
  });
}

// Starts the next write if none is running. After sends of A, B and C, A is written at once, and
// its handler removes it and starts B. An empty queue is the point where a requested close begins.
void write_next(const std::shared_ptr<WsConnection>& self, WsConnection::Impl& impl) {
  if (impl.writing) return;
  if (impl.queue.empty()) {
    if (impl.closing && !impl.broken) start_close(self, impl);
    return;
  }
  if (impl.broken) {
    while (!impl.queue.empty()) {
      auto cb = std::move(impl.queue.front().second);
      impl.queue.pop_front();
      if (cb) cb("closed");
    }
    finish_close(impl, "closed");
    return;
  }
  impl.writing = true;
  impl.with([&](auto& ws) {
    const WsMessage& m = impl.queue.front().first;
    ws.binary(m.kind == WsKind::binary);
    ws.async_write(asio::buffer(m.data), [self, &impl](error_code ec, std::size_t) {
      // Cleared before the callback runs, so a send made from it can start the next write itself;
      // the write_next call below then returns at once.
      impl.writing = false;
      auto cb = std::move(impl.queue.front().second);
      impl.queue.pop_front();
      if (ec) impl.broken = true;
      if (cb) cb(ec ? ec.message() : std::string());
      write_next(self, impl);
    });
  });
}

}  // namespace

// On a broken connection with no write running, `on_sent` gets "closed" before this call returns.
void WsConnection::send(WsMessage message, Done on_sent) {
  impl_->queue.emplace_back(std::move(message), std::move(on_sent));
  write_next(shared_from_this(), *impl_);
}

// Messages already queued go out before the close starts. The first call's callback gets the
// result; later calls just get an empty string posted.
void WsConnection::close(Done on_closed) {
  if (impl_->closing) {
    if (on_closed) asio::post(impl_->ioc, [on_closed = std::move(on_closed)] { on_closed(std::string()); });
    return;
  }
  impl_->closing = true;
  impl_->on_closed = std::move(on_closed);
  if (impl_->broken) {
    auto cb = std::move(impl_->on_closed);
    impl_->on_closed = nullptr;
    if (cb) asio::post(impl_->ioc, [cb = std::move(cb)] { cb("closed"); });
    return;
  }
  write_next(shared_from_this(), *impl_);
}

// Ends the connection at once, without a close frame and without sending what is queued. Pending
// operations finish with an error, and socket errors go into `ec` and are ignored.
void WsConnection::drop() {
  impl_->broken = true;
  impl_->with([](auto& ws) {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  });
}

}  // namespace velk::net
