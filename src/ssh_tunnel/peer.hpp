#pragma once
// Who is on the other end of a loopback TCP connection: the owner of the client's socket, as the
// kernel lists it in /proc/net/tcp. The tunnel serves only connections of its own user.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::ssh_tunnel {

// The uid of the socket in a /proc/net/tcp table whose local port is `client_port` and whose remote
// port is `server_port`, both on 127.0.0.1; none when the table has no such line.
std::optional<uid_t> socket_owner(std::string_view proc_net_tcp, std::uint16_t client_port, std::uint16_t server_port);

// The same from this process's network namespace.
std::optional<uid_t> loopback_peer_uid(std::uint16_t client_port, std::uint16_t server_port);

}  // namespace velk::ssh_tunnel
