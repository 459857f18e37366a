#include "ssh_tunnel/tunnel.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <vector>

#include "net/asio_sockets.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "ssh_tunnel/peer.hpp"
#include "sync/epoch.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::ssh_tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void log_failure(std::string_view error) { util::log("SYNC", "Tunnel: " + std::string(error)); }

// The bearer token may only leave this computer encrypted: wss anywhere, ws to loopback only.
bool private_channel(std::string_view url) {
  if (url.starts_with("wss://")) return net::is_private_channel("https://" + std::string(url.substr(6)));
  if (url.starts_with("ws://")) return net::is_private_channel("http://" + std::string(url.substr(5)));
  return false;
}

class Connection;

struct Tunnel {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Params params;
  std::uint16_t port = 0;
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> connections;  // to end them all when stopped
};

// One tunnelled connection: its TCP stream, its websocket and the two directions between them.
// Everything runs on the tunnel's one thread, so the directions share no lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Tunnel& tunnel, tcp::socket socket) : tunnel_(tunnel), socket_(std::move(socket)), buffer_(kReadBuffer) {}

  // One direction ended, so the connection does: both sides dropped, no closing handshake awaited.
  void finish() {
    if (ended_) return;
    ended_ = true;
    if (ws_) ws_->drop();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void open() {
    const Params& p = tunnel_.params;
    if (!net::parse_ws_url(p.url)) return fail("invalid websocket address");
    if (!private_channel(p.url)) return fail("not https: " + p.url);
    net::WsRequest request;
    request.url = p.url;
    const std::string bearer = "Bearer " + p.token;
    if (!net::header_value_ok(bearer)) return fail("token");
    request.headers = {{"authorization", bearer}};
    for (auto& h : sync::epoch_header(p.epoch ? p.epoch() : 0)) request.headers.push_back(std::move(h));
    net::WsConnection::connect(tunnel_.ioc, std::move(request), [self = shared_from_this()](auto connected) {
      if (self->ended_) {
        if (connected) (*connected)->drop();
        return;
      }
      if (!connected) return self->fail(connected.error());
      self->ws_ = std::move(*connected);
      self->tcp_to_ws();
      self->ws_to_tcp();
    });
  }

 private:
  void fail(const std::string& error) {
    log_failure(error);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Every read goes out as one binary message of exactly its bytes, the next read after the send.
  void tcp_to_ws() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (self->ended_) return;
      if (ec || n == 0) return self->close_cloud_side();
      self->ws_->send({net::WsKind::binary, std::string(self->buffer_.data(), n)}, [self](std::string error) {
        if (self->ended_) return;
        if (!error.empty()) return self->close_cloud_side();
        self->tcp_to_ws();
      });
    });
  }

  // The SSH client closed (or the cloud refused a message): a close frame without a code, then the end.
  void close_cloud_side() {
    ws_->close([self = shared_from_this()](std::string) { self->finish(); });
  }

  void ws_to_tcp() {
    ws_->read([self = shared_from_this()](std::expected<net::WsMessage, std::string> got) {
      if (self->ended_) return;
      if (!got) return self->close_client_side();
      if (got->kind != net::WsKind::binary) return self->ws_to_tcp();
      auto bytes = std::make_shared<std::string>(std::move(got->data));
      asio::async_write(self->socket_, asio::buffer(*bytes), [self, bytes](boost::system::error_code ec, std::size_t) {
        if (self->ended_) return;
        if (ec) return self->close_client_side();
        self->ws_to_tcp();
      });
    });
  }

  // The cloud ended: the SSH client reads the end of its stream.
  void close_client_side() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    finish();
  }

  Tunnel& tunnel_;
  tcp::socket socket_;
  std::vector<char> buffer_;
  std::shared_ptr<net::WsConnection> ws_;
  bool ended_ = false;
};

void accept_next(const std::shared_ptr<Tunnel>& tunnel) {
  // Each connection close-on-exec from its accept: a program started meanwhile holds none.
  net::async_accept_close_on_exec(tunnel->acceptor, [tunnel](boost::system::error_code ec, tcp::socket socket) {
    if (ec || tunnel->stopped) {
      // No further connection is taken.
      boost::system::error_code ignored;
      tunnel->acceptor.close(ignored);
      return;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // Loopback is open to every user of this computer; the tunnel carries this user's login.
    const auto owner = peer_ec ? std::nullopt : loopback_peer_uid(peer.port(), tunnel->port);
    if (owner != ::geteuid()) {
      log_failure("connection of another user refused");
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(*tunnel, std::move(socket));
      std::erase_if(tunnel->connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
      tunnel->connections.push_back(connection);
      connection->open();
    }
    accept_next(tunnel);
  });
}

}  // namespace

std::expected<Handle, std::string> start(Params params) {
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->params = std::move(params);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  net::open_close_on_exec(tunnel->acceptor, at.protocol(), ec);
  if (!ec) tunnel->acceptor.non_blocking(true, ec);
  if (!ec) tunnel->acceptor.bind(at, ec);
  if (!ec) tunnel->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const auto local = tunnel->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  tunnel->port = local.port();
  accept_next(tunnel);
  // The thread ends once the listener and its connections have; the tunnel (and its token) with it.
  util::start_thread("ssh-tunnel", [tunnel] { tunnel->ioc.run(); }).detach();
  std::weak_ptr<Tunnel> weak = tunnel;
  Handle handle;
  handle.port = tunnel->port;
  handle.stop = [weak] {
    auto live = weak.lock();
    if (!live) return;
    auto end = [live] {
      if (live->stopped) return;
      live->stopped = true;
      live->params.token.clear();
      live->params.epoch = nullptr;
      boost::system::error_code ignored;
      live->acceptor.close(ignored);
      for (auto& c : live->connections)
        if (auto connection = c.lock()) connection->finish();
      live->connections.clear();
    };
    // On the tunnel's own thread while it runs; a loop that already ended has nothing to race with.
    if (live->ioc.stopped()) {
      end();
    } else {
      asio::post(live->ioc, end);
    }
  };
  return handle;
}

}  // namespace velk::ssh_tunnel
