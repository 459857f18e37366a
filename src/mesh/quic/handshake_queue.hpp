#pragma once
// Datagrams of the handshakes an endpoint serves, waiting for its I/O thread's time between the
// packets of connections already in. They are taken in turn by source network and, within a
// network, by address: however much a flood sends, from however many addresses of its networks, a
// newcomer from another network waits one turn of the networks at most, and one from a flood's
// network one turn of that network's addresses. Bounded: an address keeps its newest few, a
// network a few dozen, all of them a few thousand (the network holding the most gives way), and a
// datagram that waited longer than `max_age` is dropped: its sender has sent it again by then.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mesh/quic/address.hpp"

namespace velk::mesh::quic::detail {

struct HandshakeLimits {
  std::size_t per_address = 4;
  std::size_t per_network = 32;
  std::size_t total = 4096;
  std::chrono::milliseconds max_age{1000};
};

class HandshakeQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = HandshakeLimits;
  struct Datagram {
    std::string bytes;
    SocketAddress from;
    Clock::time_point at{};
    // The ticket of its first flight was checked and holds nothing.
    bool ticket_refused = false;
  };

  HandshakeQueue() : HandshakeQueue(Limits{}) {}
  explicit HandshakeQueue(Limits limits);

  // Queues `datagram` from `address` of `network` (both as bytes), dropping what the bounds say.
  void push(const std::string& network, const std::string& address, Datagram datagram);
  // The next datagram in turn that is not older than max_age at `now`; none when none is left.
  std::optional<Datagram> pop(Clock::time_point now);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Datagrams dropped for the bounds or their age, since the start.
  std::size_t dropped() const { return dropped_; }

 private:
  struct Network {
    std::map<std::string, std::deque<Datagram>> addresses;
    std::deque<std::string> turn;  // addresses with something waiting, the next first
    std::size_t count = 0;
  };
  using Networks = std::map<std::string, Network>;

  // Drops the oldest datagram of the network's address that holds the most.
  void drop_one(Networks::iterator network);
  // Takes one datagram off `address` of `network`, keeping the counts and the turns.
  Datagram take(Networks::iterator network, const std::string& address, bool front_of_turn);
  void recount(const std::string& network, std::size_t before, std::size_t after);

  Limits limits_;
  Networks networks_;
  std::deque<std::string> turn_;  // networks with something waiting, the next first
  // Networks by how many datagrams they hold, to find the fullest at once.
  std::vector<std::set<std::string>> by_count_;
  std::size_t size_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace velk::mesh::quic::detail
