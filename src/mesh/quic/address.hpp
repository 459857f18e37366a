#pragma once
// Socket addresses as the mesh writes them ("192.0.2.7:4433", "[2001:db8::1]:4433"): what the
// cloud lists for a host and what a node announces for itself.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::mesh::quic {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  bool operator==(const SocketAddress& other) const;
};

// An IP address with a port; none for anything else (host names included: the mesh dials only
// the addresses it was given).
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// The usual text form, an IPv6 address in brackets; an IPv4-mapped IPv6 address as IPv4.
std::string format_socket_address(const SocketAddress& address);
// The address without its port, as raw bytes (an IPv4-mapped IPv6 address as IPv4): one machine,
// or one NAT, whatever port it sends from.
std::string host_bytes(const SocketAddress& address);
// The network the address belongs to, as raw bytes: its /24 for IPv4, its /64 for IPv6 (one
// machine or one site usually holds a whole /64, so counting IPv6 addresses one by one would let
// a single machine pass for thousands).
std::string prefix_bytes(const SocketAddress& address);
// The same address as an IPv4-mapped IPv6 one, for a dual-stack socket; IPv6 stays as it is.
SocketAddress to_ipv6(const SocketAddress& address);

// The addresses under which a socket bound to `bound` is reached from other machines: the bound
// address itself, or, for a wildcard, every up interface address of that family (IPv4 too on a
// dual-stack socket) except loopback and IPv6 link-local ones, each with the bound port.
std::vector<std::string> reachable_addresses(const SocketAddress& bound);

}  // namespace velk::mesh::quic
