/*
 * Holds datagrams in a map of networks, each with a map of addresses, and serves them round-robin
 * through two levels of turn lists: `turn_` for networks and `Network::turn` for addresses. `push`
 * makes room first and then appends; `pop` takes from the front of both turns. Every removal goes
 * through `take`, which keeps `count`, `size_` and `by_count_` in step but leaves `turn_` and
 * emptied networks to its callers. Nothing here locks, so calls must not overlap.
 */
#include "mesh/quic/handshake_queue.hpp"

#include <algorithm>

namespace velk::mesh::quic::detail {

HandshakeQueue::HandshakeQueue(Limits limits) : limits_(limits) {
  limits_.per_address = std::max<std::size_t>(1, limits_.per_address);
  limits_.per_network = std::max(limits_.per_address, limits_.per_network);
  limits_.total = std::max<std::size_t>(1, limits_.total);
  // Indexed by a network's count, 1 to `per_network`, hence the extra slot; slot 0 stays empty
  // because `recount` skips it.
  by_count_.resize(limits_.per_network + 1);
}

void HandshakeQueue::recount(const std::string& network, std::size_t before, std::size_t after) {
  if (before > 0) by_count_[before].erase(network);
  if (after > 0) by_count_[after].insert(network);
}

HandshakeQueue::Datagram HandshakeQueue::take(Networks::iterator network, const std::string& address,
                                              bool front_of_turn) {
  Network& n = network->second;
  auto at = n.addresses.find(address);
  Datagram out = std::move(at->second.front());
  at->second.pop_front();
  const bool address_empty = at->second.empty();
  if (address_empty) n.addresses.erase(at);
  // The address served goes to the back of its network's turn; one with nothing left leaves it.
  if (front_of_turn) {
    // Valid only because `pop` passes the address it read from the front of this list.
    n.turn.pop_front();
    if (!address_empty) n.turn.push_back(address);
  } else if (address_empty) {
    std::erase(n.turn, address);
  }
  // Must run before the decrement: the network is still filed under its old count.
  recount(network->first, n.count, n.count - 1);
  --n.count;
  --size_;
  return out;
}

void HandshakeQueue::drop_one(Networks::iterator network) {
  Network& n = network->second;
  auto fullest = std::max_element(n.addresses.begin(), n.addresses.end(),
                                  [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  // A copy, since `take` may erase the map entry that owns this key and still needs the address
  // afterwards.
  const std::string address = fullest->first;
  (void)take(network, address, false);
  ++dropped_;
  if (n.count == 0) {
    std::erase(turn_, network->first);
    networks_.erase(network);
  }
}

void HandshakeQueue::push(const std::string& network, const std::string& address, Datagram datagram) {
  auto n = networks_.find(network);
  if (n == networks_.end()) {
    // Room for a network new to the queue: the fullest one gives way.
    if (size_ >= limits_.total) {
      // With a total of 6 and networks holding 4 and 2, the scan from the top finds the one with
      // 4, which drops to 3.
      for (std::size_t c = limits_.per_network; c > 0; --c) {
        if (by_count_[c].empty()) continue;
        drop_one(networks_.find(*by_count_[c].begin()));
        break;
      }
    }
    n = networks_.emplace(network, Network{}).first;
    turn_.push_back(network);
  } else {
    auto own = n->second.addresses.find(address);
    if (own != n->second.addresses.end() && own->second.size() >= limits_.per_address) {
      // An address keeps its newest.
      (void)take(n, address, false);
      ++dropped_;
    } else if (n->second.count >= limits_.per_network || size_ >= limits_.total) {
      // A full network, or a full queue: a network already queued makes room from within, unless
      // another holds more.
      auto victim = n;
      // Looks only at counts above its own: at 5 of 32 it scans 32 down to 6, and finding none,
      // gives up one of its own.
      for (std::size_t c = limits_.per_network; c > n->second.count && size_ >= limits_.total; --c) {
        if (by_count_[c].empty()) continue;
        victim = networks_.find(*by_count_[c].begin());
        break;
      }
      // Compared before `drop_one`, which may erase the network and invalidate the iterator.
      const bool own_network = victim == n;
      drop_one(victim);
      if (own_network && networks_.find(network) == networks_.end()) {
        n = networks_.emplace(network, Network{}).first;
        turn_.push_back(network);
      }
    }
  }
  Network& into = n->second;
  auto& queue = into.addresses[address];
  // An empty deque means the address is not in the turn yet, so it is listed once however many
  // datagrams it has.
  if (queue.empty()) into.turn.push_back(address);
  queue.push_back(std::move(datagram));
  recount(network, into.count, into.count + 1);
  ++into.count;
  ++size_;
}

std::optional<HandshakeQueue::Datagram> HandshakeQueue::pop(Clock::time_point now) {
  while (!turn_.empty()) {
    const std::string network = turn_.front();
    turn_.pop_front();
    auto n = networks_.find(network);
    if (n == networks_.end()) continue;
    const std::string address = n->second.turn.front();
    Datagram out = take(n, address, true);
    // The network served goes to the back of the turn; one with nothing left leaves it.
    if (n->second.count > 0)
      turn_.push_back(network);
    else
      networks_.erase(n);
    // A datagram exactly `max_age` old is still handed out. A stale one has already used up its
    // network's turn, so the loop moves on to the next network.
    if (now - out.at > limits_.max_age) {
      ++dropped_;
      continue;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace velk::mesh::quic::detail
