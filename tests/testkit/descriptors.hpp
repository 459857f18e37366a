#pragma once
// What a program started by the program would inherit from it: its sockets without close-on-exec.
// For the tests that show a started program holds none of the program's sockets. Test code only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testkit {

// A socket opened as a library opens one (without close-on-exec): inherited by a started program
// unless the way it was started closes it.
inline int inheritable_socket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

// The lines of a descriptor listing (`ls -l /proc/$$/fd`, as the started program saw itself) that
// name a socket: empty when it holds none.
inline std::string socket_lines(std::string_view listing) {
  std::string found;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    if (line.find("socket:") != std::string_view::npos) found.append(line).append("\n");
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return found;
}

// One TCP socket of this process that lacks close-on-exec, with its ports (0 where it has none:
// a listener's peer, a socket not yet bound).
struct InheritableSocket {
  int fd = -1;
  int local_port = 0;
  int peer_port = 0;
};

namespace detail {
inline int port_of(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  if (got != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}
}  // namespace detail

// Every TCP socket (IPv4 or IPv6) this process holds that a started program would inherit.
inline std::vector<InheritableSocket> inheritable_tcp_sockets() {
  std::vector<InheritableSocket> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(name);
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    const int local = detail::port_of(fd, false);
    if (local < 0) continue;  // not an internet socket
    found.push_back({fd, local, detail::port_of(fd, true)});
  }
  return found;
}

}  // namespace velk::testkit
