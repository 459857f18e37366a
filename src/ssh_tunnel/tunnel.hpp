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

// Binds 127.0.0.1 with a port of the system's choosing, starts the accept loop on a thread of its
// own and answers the port. The loop runs until accepting fails; then the port refuses
// connections for the rest of the run. Error: the socket's text.
std::expected<std::uint16_t, std::string> start(Params params);

// The size of one read from the SSH client, forwarded as one message.
inline constexpr std::size_t kReadBuffer = 32768;

}  // namespace velk::ssh_tunnel
