#pragma once
// A loopback UDP forwarder for the transport's tests and benchmark: it stands where a relay or a
// path between two nodes would, passing datagrams between one client and a target until told to
// drop them (the path, or the peer behind it, vanishes). It keeps what the client sent, as anyone
// on the path could, and may carry the client's datagrams only (the target's answers are lost).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mesh/quic/address.hpp"

namespace velk::mesh::quic::testing {

class UdpForwarder {
 public:
  explicit UdpForwarder(SocketAddress target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto any = *parse_socket_address("127.0.0.1:0");
    if (fd_ < 0 || ::bind(fd_, any.get(), any.length) != 0) throw std::runtime_error("forwarder: bind");
    address_.length = sizeof address_.storage;
    ::getsockname(fd_, address_.get(), &address_.length);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpForwarder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SocketAddress address() const { return address_; }
  void drop_all(bool drop) { dropping_ = drop; }
  void drop_replies(bool drop) { dropping_replies_ = drop; }
  // How long no datagram has come through, either way.
  std::chrono::steady_clock::duration quiet_for() const {
    return std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(
                                                  std::chrono::steady_clock::duration(last_.load()));
  }
  // Datagrams the target sent back, passed on or dropped.
  std::size_t replies() const { return replies_; }
  // The client's first datagrams passed on (its handshake), in order.
  std::vector<std::string> from_client() const {
    std::lock_guard lock(mutex_);
    return from_client_;
  }

 private:
  void run() {
    std::vector<char> buf(65536);
    SocketAddress client;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      SocketAddress from;
      from.length = sizeof from.storage;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.get(), &from.length);
      if (n < 0) continue;
      last_ = std::chrono::steady_clock::now().time_since_epoch().count();
      if (dropping_) continue;
      const bool reply = from == target_;
      if (reply) ++replies_;
      if (reply && dropping_replies_) continue;
      const SocketAddress& to = reply ? client : target_;
      if (!reply) client = from;
      if (to.length) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, to.get(), to.length);
      if (!reply) {
        std::lock_guard lock(mutex_);
        if (from_client_.size() < kKept) from_client_.emplace_back(buf.data(), static_cast<std::size_t>(n));
      }
    }
  }
  static constexpr std::size_t kKept = 64;
  SocketAddress target_, address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false}, dropping_{false}, dropping_replies_{false};
  std::atomic<std::size_t> replies_{0};
  std::atomic<std::chrono::steady_clock::rep> last_{std::chrono::steady_clock::now().time_since_epoch().count()};
  mutable std::mutex mutex_;
  std::vector<std::string> from_client_;
  std::thread thread_;
};

}  // namespace velk::mesh::quic::testing
