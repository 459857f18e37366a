#pragma once
// The SSH tunnel: a listener on 127.0.0.1 whose every connection is carried to the cloud's SSH
// service as one websocket ("…/api/pc/ssh"), raw bytes as binary messages both ways. The SSH
// protocol (host key, login) runs end to end through it; only this user's programs may connect.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace velk::ssh_tunnel {

struct Params {
  std::string url;    // the websocket address, "wss://<cloud>/api/pc/ssh"
  std::string token;  // the cloud session token, sent as "authorization: Bearer <token>"
  // The sync epoch in effect when a connection opens; 0 sends no epoch header.
  std::function<std::uint64_t()> epoch;
};

// A running tunnel: its port, and the stop that closes the listener and every tunnelled connection
// at once and drops the token (signing out). Stopping twice does nothing more.
struct Handle {
  std::uint16_t port = 0;
  std::function<void()> stop;
};

// Binds 127.0.0.1 with a port of the system's choosing, starts the accept loop on a thread of its
// own and answers the handle. The loop runs until it is stopped or accepting fails; then the port
// refuses connections. Error: the socket's text.
std::expected<Handle, std::string> start(Params params);

// The size of one read from the SSH client, forwarded as one message.
inline constexpr std::size_t kReadBuffer = 32768;

}  // namespace velk::ssh_tunnel
