/*
 * Finds which user owns the client end of a loopback TCP connection by scanning the kernel's
 * socket table. Reading the table is kept apart from parsing it, so the parser works on any text.
 */
#include "ssh_tunnel/peer.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velk::ssh_tunnel {
namespace {

// "0100007F:1F90": 127.0.0.1 (the kernel writes the address in host byte order) and the port.
std::optional<std::uint16_t> loopback_port(std::string_view field) {
  // Eight address digits, a colon and four port digits make 13 characters.
  if (field.size() != 13 || field[8] != ':' || field.substr(0, 8) != "0100007F") return std::nullopt;
  unsigned port = 0;
  auto digits = field.substr(9);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port, 16);
  // Parsing must consume all the digits: "1F90" gives 8080, "1F9G" gives none.
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<uid_t> socket_owner(std::string_view proc_net_tcp, std::uint16_t client_port, std::uint16_t server_port) {
  std::istringstream lines{std::string(proc_net_tcp)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; f.size() < 8 && fields >> w;) f.push_back(std::move(w));
    if (f.size() < 8) continue;
    // An unparsable field is an empty optional, which never equals a port, so such lines are
    // skipped.
    if (loopback_port(f[1]) != client_port || loopback_port(f[2]) != server_port) continue;
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    // On the matching line, an unreadable uid ends the search without an owner.
    if (ec != std::errc() || end != f[7].data() + f[7].size()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(std::uint16_t client_port, std::uint16_t server_port) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return socket_owner(text.str(), client_port, server_port);
}

}  // namespace velk::ssh_tunnel
