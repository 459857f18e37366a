#include "mesh/quic/handshake_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::mesh::quic::detail {
namespace {

using Clock = HandshakeQueue::Clock;

HandshakeQueue::Datagram datagram(const std::string& label, Clock::time_point at = Clock::now()) {
  return HandshakeQueue::Datagram{label, SocketAddress{}, at};
}

// What comes out, in order, until the queue is empty.
std::vector<std::string> drained(HandshakeQueue& queue) {
  std::vector<std::string> out;
  while (auto d = queue.pop(Clock::now())) out.push_back(d->bytes);
  return out;
}

std::size_t position(const std::vector<std::string>& order, const std::string& label) {
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] == label) return i;
  return order.size();
}

// However much a flood has queued, from however many of its addresses, a newcomer from another
// network comes out at the network's next turn, and one from the flood's own network at its
// address's next turn.
TEST(HandshakeQueue, ANewcomerWaitsOneTurnWhateverAFloodQueued) {
  HandshakeQueue queue;
  for (int i = 0; i < 30; ++i)
    queue.push("flood-net", "flood-" + std::to_string(i % 6), datagram("flood " + std::to_string(i)));
  queue.push("buyer-net", "buyer", datagram("buyer"));
  auto order = drained(queue);
  EXPECT_LE(position(order, "buyer"), 1u);

  for (int i = 0; i < 30; ++i)
    queue.push("flood-net", "flood-" + std::to_string(i % 6), datagram("flood " + std::to_string(i)));
  queue.push("flood-net", "buyer", datagram("buyer"));
  order = drained(queue);
  EXPECT_LE(position(order, "buyer"), 6u) << "one turn of the network's addresses";
  EXPECT_EQ(order.size(), 6u * 4 + 1) << "each address keeps its newest four";
  EXPECT_TRUE(queue.empty());
}

// One address keeps its newest few, one network a few dozen, the whole queue its total: the
// network that holds the most gives way for a newcomer, and the order within an address stays.
TEST(HandshakeQueue, EveryBoundDropsTheOldestOfWhoeverHoldsTheMost) {
  HandshakeQueue::Limits limits;
  limits.per_address = 2;
  limits.per_network = 4;
  limits.total = 6;
  HandshakeQueue queue(limits);
  for (int i = 0; i < 5; ++i) queue.push("a", "a1", datagram("a1-" + std::to_string(i)));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(drained(queue), (std::vector<std::string>{"a1-3", "a1-4"}));

  for (int i = 0; i < 3; ++i) {
    queue.push("a", "a" + std::to_string(i), datagram("a" + std::to_string(i) + "-0"));
    queue.push("a", "a" + std::to_string(i), datagram("a" + std::to_string(i) + "-1"));
  }
  EXPECT_EQ(queue.size(), 4u) << "a network holds four at most";
  queue.push("b", "b0", datagram("b0-0"));
  queue.push("b", "b0", datagram("b0-1"));
  EXPECT_EQ(queue.size(), 6u);
  queue.push("c", "c0", datagram("c0-0"));
  EXPECT_EQ(queue.size(), 6u);
  auto order = drained(queue);
  EXPECT_NE(position(order, "c0-0"), order.size()) << "a newcomer's network gets in";
  EXPECT_NE(position(order, "b0-0"), order.size()) << "the network holding less keeps its own";
  EXPECT_GT(queue.dropped(), 0u);
  EXPECT_LT(position(order, "b0-0"), position(order, "b0-1"));
}

TEST(HandshakeQueue, WhatWaitedTooLongIsDropped) {
  HandshakeQueue::Limits limits;
  limits.max_age = std::chrono::milliseconds(100);
  HandshakeQueue queue(limits);
  queue.push("a", "a1", datagram("stale", Clock::now() - std::chrono::seconds(1)));
  queue.push("b", "b1", datagram("fresh"));
  EXPECT_EQ(drained(queue), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(queue.dropped(), 1u);
}

}  // namespace
}  // namespace velk::mesh::quic::detail
