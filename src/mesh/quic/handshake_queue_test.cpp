#include "mesh/quic/handshake_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/quic/core.hpp"
#include "mesh/quic/first_flight.hpp"
#include "mesh/quic/test_endpoints.hpp"

namespace velk::mesh::quic::detail {
namespace {

using Clock = HandshakeQueue::Clock;
using namespace velk::mesh::quic::testing;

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

// A host's handshakes waiting in their lanes, with clients' real first Initial packets. However
// long the queue of unproven ones from two hundred networks, a first flight whose ticket its owner
// signed for it is handed out first, and so is every later datagram of a handshake a ticket
// vouches for. A ticket signed by another key, one the host does not take, or a first flight sent
// again after it held a place buys nothing: it comes out at its network's turn behind the flood,
// its ticket not asked about again. Checks are bounded per round, and tickets that hold nothing
// from fifty networks keep a buyer of another one turn of those networks away.
TEST(HandshakeQueue, AFirstFlightWithAValidTicketIsHandledBeforeALongUnprovenQueue) {
  const NodeKey owner = public_key_of(seed_of(10));
  const NodeKey host = public_key_of(seed_of(1));
  const std::string ticket = "reservation for " + node_key_hex(owner);
  Core core;
  auto identity = TlsIdentity::create(seed_of(1));
  ASSERT_TRUE(identity);
  core.identity = *identity;
  core.tickets = std::make_unique<const TicketOpener>(seed_of(1));
  int asked = 0;
  core.check_ticket = [&](std::string_view t) -> std::optional<NodeKey> {
    ++asked;
    if (t == ticket) return owner;
    return std::nullopt;
  };
  const std::string plain = first_initial(20, host);
  const std::string valid = first_initial(10, host, ticket);
  const std::string other_key = first_initial(12, host, ticket);
  const std::string not_taken = first_initial(10, host, "reservation for nobody");
  for (const auto* d : {&plain, &valid, &other_key, &not_taken}) ASSERT_FALSE(d->empty()) << "a client sent nothing";
  const auto from = [](int a, int b, int c) {
    return *parse_socket_address("127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ":4433");
  };
  const auto queue = [&](const std::string& d, const SocketAddress& at, const ConnState* existing = nullptr) {
    core.queue_handshake(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), at, existing);
  };
  const auto flood = [&] {
    for (int network = 0; network < 200; ++network)
      for (int address = 1; address <= 4; ++address) queue(plain, from(1 + network / 100, network % 100, address));
  };
  // One round of the host's: a few checks, one datagram out.
  const auto next = [&] {
    int checks = 4;
    return core.next_handshake(std::chrono::steady_clock::now(), checks);
  };
  // Rounds until `wanted` comes out, and whether its ticket held then.
  struct Out {
    std::size_t position = 0;
    bool found = false;
    std::optional<NodeKey> vouches;
  };
  const auto until = [&](const std::string& wanted) {
    Out out;
    while (auto d = next()) {
      if (d->bytes == wanted) {
        out.found = true;
        if (core.checked_ticket) out.vouches = core.checked_ticket->names;
        return out;
      }
      ++out.position;
    }
    return out;
  };
  const auto drain = [&] {
    while (next()) {
    }
  };

  flood();
  queue(valid, from(5, 0, 1));
  Out out = until(valid);
  ASSERT_TRUE(out.found);
  EXPECT_EQ(out.position, 0u) << "a valid ticket waited behind the flood";
  EXPECT_EQ(out.vouches, owner);
  EXPECT_EQ(asked, 1);
  drain();

  // Its handshake's next datagrams go first too; an unvouched handshake's wait their turn.
  ConnState vouched, unvouched;
  vouched.server = unvouched.server = true;
  vouched.vouched_for = owner;
  flood();
  queue(plain, from(5, 0, 1), &unvouched);
  queue(valid, from(5, 0, 2), &vouched);
  int no_checks = 0;
  auto first = core.next_handshake(std::chrono::steady_clock::now(), no_checks);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->bytes == valid) << "a vouched-for handshake's datagram waited";
  drain();

  // The owner's first flight held its place: the same flight again holds none.
  {
    auto c = std::make_shared<ConnState>();
    c->server = true;
    c->first_dcid = std::string(reinterpret_cast<const char*>(valid.data()) + 6, cid_length);
    auto opened = core.tickets->open(*first_flight_ticket(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size()));
    ASSERT_TRUE(opened);
    c->ticket = opened->ticket;
    c->ticket_proof = opened->proof;
    core.conns.push_back(c);
    core.judge_ticket(*c);
    ASSERT_EQ(c->vouched_for, owner);
  }
  struct Case {
    const char* what;
    const std::string& datagram;
  };
  const Case none[] = {
      {"another key's signature", other_key},
      {"a ticket the host does not take", not_taken},
      {"the same first flight again", valid},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.what);
    flood();
    queue(c.datagram, from(5, 0, 1));
    const int asked_before = asked;
    out = until(c.datagram);
    ASSERT_TRUE(out.found);
    EXPECT_EQ(out.position, 200u) << "not at its network's turn, after one of each of the flood's";
    EXPECT_FALSE(out.vouches);
    EXPECT_LE(asked - asked_before, 1) << "its ticket was asked about again";
    drain();
  }

  // Tickets that hold nothing from fifty networks, then a buyer's.
  for (int network = 0; network < 50; ++network)
    for (int address = 1; address <= 3; ++address) queue(not_taken, from(3, network, address));
  queue(first_initial(10, host, ticket), from(4, 0, 1));
  const int asked_before = asked;
  std::size_t rounds = 0;
  bool in = false;
  while (!in && rounds < 1000) {
    const int before = asked;
    auto d = next();
    ASSERT_TRUE(d);
    ++rounds;
    EXPECT_LE(asked - before, 4) << "more checks in one round than its bound";
    in = core.checked_ticket && core.checked_ticket->names == owner;
  }
  EXPECT_TRUE(in);
  EXPECT_LE(asked - asked_before, 51) << "the buyer waited more than one turn of the networks";
  EXPECT_LE(rounds, 13u);
}

}  // namespace
}  // namespace velk::mesh::quic::detail
