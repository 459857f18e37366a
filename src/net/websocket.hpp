#pragma once
// A websocket client over Boost.Beast: plain "ws://" and "wss://" (TLS with the system's trusted
// roots, SSL_CERT_FILE honoured, the server's name checked). A `WsConnection` lives on one
// io_context and every call is made from that context's thread (use asio::post from elsewhere).
//
//   net::WsConnection::connect(ioc, request, [](auto connected) { ... });
//   conn->read([](std::expected<WsMessage, std::string> m) { ... });   // one read at a time
//   conn->send({WsKind::text, "..."}, on_sent);                         // queued, written in order
//   conn->close(on_closed);                                             // close frame, no code
//
// Pings from the peer are answered by the connection itself, with the same payload.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velk::net {

enum class WsKind { text, binary };

struct WsMessage {
  WsKind kind = WsKind::text;
  std::string data;
};

struct WsRequest {
  std::string url;           // ws://host[:port]/path?query or wss://...
  Headers headers;           // extra request headers (authorization, ...)
  std::string subprotocol;   // sent as Sec-WebSocket-Protocol when not empty
  // Limit of TCP connect, TLS and the upgrade together; 0 = none.
  std::chrono::milliseconds connect_limit{30'000};
  std::size_t max_message = 64u << 20;
};

// The parts of a websocket address; none for anything but ws:// and wss:// with a host.
struct WsAddress {
  bool tls = false;
  std::string host;   // without brackets
  std::string port;   // "80"/"443" when the address has none
  std::string target; // path and query, "/" at least
};
std::optional<WsAddress> parse_ws_url(std::string_view url);

// Whether a text can be sent as a header value: no control character but tab, and no DEL.
bool header_value_ok(std::string_view value);

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Connected = std::function<void(std::expected<std::shared_ptr<WsConnection>, std::string>)>;
  // The end of the stream reads as the error "closed" (a close frame or end of file); any other
  // failure as its own text.
  using Received = std::function<void(std::expected<WsMessage, std::string>)>;
  using Done = std::function<void(std::string error)>;  // empty on success

  // Starts connecting; `done` runs on the context's thread. Errors: "invalid websocket address",
  // the connection's or TLS's text, "websocket handshake refused: <status line>".
  static void connect(boost::asio::io_context& ioc, WsRequest request, Connected done);

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Reads the next data message.
  void read(Received on_message);
  // Queues a message; messages go out in the order queued. `on_sent` (optional) reports the outcome.
  void send(WsMessage message, Done on_sent = {});
  // Sends a close frame without status code once the queue is written.
  void close(Done on_closed = {});
  // Drops the connection at once, without a closing handshake; pending operations end.
  void drop();
  // True once a read, write or close failed or the connection was dropped.
  bool broken() const;

  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::net
