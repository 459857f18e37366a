#pragma once
// Handshakes that never finish, for the mesh's tests and benchmarks: each source address has a
// node of its own, and `threads` threads dial the host from their share of them again and again,
// giving each dial up as soon as its first flight is out. The host holds each one until its pool
// of connections without a reservation pushes it out, so the pool turns over many times a second.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh/quic/endpoint.hpp"

namespace velk::testkit {

class HandshakeFlood {
 public:
  HandshakeFlood(const mesh::quic::NodeKey& host, std::vector<mesh::quic::SocketAddress> candidates,
                 const std::vector<std::string>& addresses, int threads,
                 std::chrono::milliseconds give_up = std::chrono::milliseconds(20));
  ~HandshakeFlood();
  HandshakeFlood(const HandshakeFlood&) = delete;
  HandshakeFlood& operator=(const HandshakeFlood&) = delete;

  int dialled() const { return dialled_; }
  std::size_t sources() const { return nodes_.size(); }
  void stop();

 private:
  void run(int i, int threads);

  const mesh::quic::NodeKey host_;
  const std::vector<mesh::quic::SocketAddress> candidates_;
  const std::chrono::milliseconds give_up_;
  std::vector<std::shared_ptr<mesh::quic::Endpoint>> nodes_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dialled_{0};
  std::vector<std::jthread> flood_;  // last: its threads end before the rest goes
};

// Loopback addresses of `count` networks, one per /24 from 127.1.0.1 on (a hundred to each
// 127.N/16): no bound per network is ever reached.
std::vector<std::string> loopback_networks(int count);

}  // namespace velk::testkit
