/*
 * Converts IP addresses with ports between text and the raw sockaddr_storage, and derives byte
 * keys and announceable address lists from them. The family field decides how the storage is read,
 * so a SocketAddress with neither IPv4 nor IPv6 in it falls through to a neutral result: port 0,
 * "?", or no bytes. Ports stay in network byte order inside the storage and are swapped only where
 * a number enters or leaves. No function keeps state between calls.
 */
#include "mesh/quic/address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velk::mesh::quic {

namespace {

// Reads an unsigned decimal from 0 to 65535. The parser takes no sign, so "-1" fails at once; "7x"
// fails because the end is not reached, and "65536" fits the length but not the range.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_v4_mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

}  // namespace

// Gives the port in host byte order. A 0 can be a real port 0 as well as an address with no known
// family.
std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

// Compares field by field, so padding, the IPv6 flow label and `length` do not count. An IPv4
// address and its mapped IPv6 form differ here, although they print the same.
bool SocketAddress::operator==(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    // The scope tells apart equal link-local addresses on two interfaces.
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0 &&
           a->sin6_scope_id == b->sin6_scope_id;
  }
  return false;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size check comes before the character is read: "[::]" ends at its bracket and is refused
    // without looking past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    // inet_pton needs a null-terminated string, which a string_view does not promise.
    std::string host(text.substr(1, close - 1));
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  auto colon = text.rfind(':');
  // A second colon means IPv6 without brackets, as in "2001:db8::1:4433", where the port cannot be
  // told from the last group.
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  a->sin_family = AF_INET;
  a->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  return out;
}

std::string format_socket_address(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(address.port());
  }
  if (address.family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    // A dual-stack socket reports IPv4 peers in mapped form; their four address bytes are the last
    // ones, 12 to 15.
    if (is_v4_mapped(a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(address.port());
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(address.port());
  }
  return "?";
}

// Yields 4 or 16 bytes in network order, so the length alone tells the kinds apart; prefix_bytes
// relies on that.
std::string host_bytes(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
  }
  if (address.family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (is_v4_mapped(a->sin6_addr)) return std::string(reinterpret_cast<const char*>(&a->sin6_addr.s6_addr[12]), 4);
    return std::string(reinterpret_cast<const char*>(&a->sin6_addr), 16);
  }
  return {};
}

std::string prefix_bytes(const SocketAddress& address) {
  std::string bytes = host_bytes(address);
  if (bytes.size() == 4) bytes.resize(3);
  if (bytes.size() == 16) bytes.resize(8);
  return bytes;
}

SocketAddress to_ipv6(const SocketAddress& address) {
  if (address.family() != AF_INET) return address;
  auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
  SocketAddress out;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  v6->sin6_family = AF_INET6;
  // Both fields are in network order, so the port is copied without a swap.
  v6->sin6_port = v4->sin_port;
  // The storage starts zeroed, so these two bytes complete the ::ffff:0:0/96 prefix.
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  out.length = sizeof(sockaddr_in6);
  return out;
}

std::vector<std::string> reachable_addresses(const SocketAddress& bound) {
  bool wildcard = false;
  if (bound.family() == AF_INET) {
    wildcard = reinterpret_cast<const sockaddr_in*>(&bound.storage)->sin_addr.s_addr == htonl(INADDR_ANY);
  } else if (bound.family() == AF_INET6) {
    wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&bound.storage)->sin6_addr);
  }
  if (!wildcard) return {format_socket_address(bound)};

  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failed listing gives an empty result, the same as a machine with no usable interface.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (bound.family() == AF_INET && family != AF_INET) continue;
    SocketAddress a;
    if (family == AF_INET) {
      std::memcpy(&a.storage, i->ifa_addr, sizeof(sockaddr_in));
      // Interface addresses come without a useful port; the socket's own is put in.
      reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(bound.port());
      a.length = sizeof(sockaddr_in);
    } else {
      std::memcpy(&a.storage, i->ifa_addr, sizeof(sockaddr_in6));
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      // Link-local addresses work only with a scope, which the text form does not carry.
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;
      v6->sin6_port = htons(bound.port());
      v6->sin6_scope_id = 0;
      a.length = sizeof(sockaddr_in6);
    }
    auto text = format_socket_address(a);
    // Repeated texts are dropped while the system's order is kept.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace velk::mesh::quic
