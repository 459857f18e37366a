// The endpoint as a host that bounds what peers get before they prove anything: streams reach the
// program only with their whole first message, connections per node and without proof are
// bounded, unproven connections have a small pool of their own, and streams grow with proof.
#include "mesh/quic/endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "mesh/quic/core.hpp"
#include "mesh/quic/test_endpoints.hpp"
#include "mesh/quic/udp_forwarder_test_helper.hpp"

namespace velk::mesh::quic {
namespace {

using namespace velk::mesh::quic::testing;

// A host that bounds what peers get before they show anything: first messages of 64 bytes at most
// within 300 ms, two connections per node.
std::shared_ptr<Endpoint> guarded_host(std::uint8_t fill, std::chrono::milliseconds proof = 0ms) {
  EndpointOptions o;
  o.seed = seed_of(fill);
  o.bind = "127.0.0.1:0";
  o.timeouts = test_timeouts();
  o.serve.first_max = 64;
  o.serve.first_wait = 300ms;
  o.serve.per_peer = 2;
  o.serve.bidi_streams = 4;
  o.serve.proof_wait = proof;
  auto e = Endpoint::bind(std::move(o));
  if (!e) ADD_FAILURE() << e.error();
  return e ? *e : nullptr;
}

// A stream reaches the program only with its whole first message; one that announces more than
// the bound, ends early or stays short is reset by the endpoint and the peer reads that it was
// closed. None of them costs the host a thread: one loop takes every connection and stream.
TEST(MeshQuicGate, StreamsReachTheProgramOnlyWithTheirWholeFirstMessage) {
  auto host = guarded_host(1);
  auto client = make_endpoint(2);
  auto c = client->connect(host->node_key(), {host->local_address()}, connect_limit);
  ASSERT_TRUE(c) << c.error();
  auto first = host->next_incoming(connect_limit);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->stream.valid()) << "the connection comes first";
  Connection at_host = first->connection;

  struct Case {
    const char* name;
    std::string bytes;
    bool finish;
    bool reaches_host;
  };
  const std::vector<Case> cases = {
      {"whole small message", prefix_of(5) + "hello", false, true},
      {"whole message, more behind it", prefix_of(3) + "abc" + prefix_of(1000) + "x", false, true},
      {"announces more than the bound", prefix_of(65) + std::string(65, 'x'), false, false},
      {"announces 32 MiB", prefix_of(33'554'432) + std::string(1000, 'x'), false, false},
      {"short and silent", prefix_of(40) + "partial", false, false},
      {"one byte", "z", false, false},
      {"ends inside it", prefix_of(40) + "partial", true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto s = c->open_bi();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->write(test.bytes).has_value());
    if (test.finish) {
      ASSERT_TRUE(s->finish().has_value());
    }
    auto got = host->next_incoming(test.reaches_host ? connect_limit : 1500ms);
    if (!test.reaches_host) {
      EXPECT_FALSE(got.has_value()) << "handed over";
      // The peer learns its stream was refused instead of waiting on it.
      auto answer = s->read(100, connect_limit);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), closed_stream_text);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->stream.valid());
    EXPECT_EQ(got->connection.peer_id(), client->node_id());
    auto read = got->stream.read(test.bytes.size(), connect_limit);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->substr(0, 4), test.bytes.substr(0, 4));
  }
}

// One node keeps only so many connections at a host; a connection that never shows it may use the
// host (no stream marked proven) is closed after the proof wait, a proven one stays.
TEST(MeshQuicGate, ConnectionsPerNodeAndWithoutProofAreBounded) {
  auto host = guarded_host(1, 700ms);
  auto client = make_endpoint(2);
  std::vector<Connection> kept;
  for (int i = 0; i < 4; ++i) {
    auto c = client->connect(host->node_key(), {host->local_address()}, connect_limit);
    if (c) kept.push_back(*c);
  }
  std::vector<Connection> taken;
  while (auto in = host->next_incoming(500ms))
    if (!in->stream.valid()) taken.push_back(in->connection);
  const auto taken_at = std::chrono::steady_clock::now();
  EXPECT_EQ(taken.size(), 2u);
  ASSERT_TRUE(eventually([&] {
    return std::count_if(kept.begin(), kept.end(), [](const Connection& c) { return !c.closed(); }) <= 2;
  }));

  // Of the two, the one whose stream is marked proven outlives the proof wait.
  ASSERT_EQ(taken.size(), 2u);
  Connection* proven_client = nullptr;
  for (auto& c : kept)
    if (!c.closed() && !proven_client) proven_client = &c;
  ASSERT_NE(proven_client, nullptr);
  auto s = proven_client->open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->write(prefix_of(2) + "ok").has_value());
  auto got = host->next_incoming(connect_limit);
  ASSERT_TRUE(got.has_value() && got->stream.valid());
  got->stream.mark_proven();
  ASSERT_TRUE(eventually([&] {
    return std::count_if(taken.begin(), taken.end(), [](const Connection& c) { return !c.closed(); }) <= 1;
  })) << "the unproven connection stayed";
  // Both were established together: by now the proven one has outlived its wait several times.
  std::this_thread::sleep_until(taken_at + 3 * 700ms);
  EXPECT_FALSE(got->connection.closed());
}

// A host whose unproven connections have a pool of four, two per source network.
std::shared_ptr<Endpoint> pooled_host(std::uint8_t fill, std::chrono::milliseconds grace = 0ms) {
  EndpointOptions o;
  o.seed = seed_of(fill);
  o.bind = "127.0.0.1:0";
  o.timeouts = test_timeouts();
  o.serve.first_max = 64;
  o.serve.bidi_streams = 3;
  o.serve.unproven = 4;
  o.serve.unproven_per_address = 2;
  o.serve.unproven_grace = grace;
  o.serve.unproven_streams = 1;
  o.serve.stream_window = 4096;
  auto e = Endpoint::bind(std::move(o));
  if (!e) ADD_FAILURE() << e.error();
  return e ? *e : nullptr;
}

struct Peer {
  std::shared_ptr<Endpoint> endpoint;
  Connection connection;
};
// A node of its own sending from `ip`, connected to `host`.
Peer peer_from(std::uint8_t fill, const std::string& ip, const Endpoint& host) {
  EndpointOptions o;
  o.seed = seed_of(fill);
  o.bind = ip + ":0";
  o.timeouts = test_timeouts();
  auto e = Endpoint::bind(std::move(o));
  if (!e) ADD_FAILURE() << e.error();
  Peer p{e ? *e : nullptr, {}};
  if (!p.endpoint) return p;
  auto c = p.endpoint->connect(host.node_key(), {host.local_address()}, connect_limit);
  if (!c) ADD_FAILURE() << c.error();
  if (c) p.connection = *c;
  return p;
}
// The same from network 127.0.<network>.0/24 (the host counts addresses by network).
Peer peer_at(std::uint8_t fill, int network, const Endpoint& host) {
  return peer_from(fill, "127.0." + std::to_string(network) + ".1", host);
}

// What a host's program took of its endpoint: the connections (kept, so none closes for want of
// an owner) and the streams.
struct Taken {
  std::vector<Connection> connections;
  std::vector<Incoming> streams;
  void from(Endpoint& host) {
    while (auto in = host.next_incoming(0ms)) {
      if (in->stream.valid())
        streams.push_back(std::move(*in));
      else
        connections.push_back(in->connection);
    }
  }
  // The next stream, once it came.
  std::optional<Incoming> stream(Endpoint& host) {
    if (!eventually([&] {
          from(host);
          return !streams.empty();
        }))
      return std::nullopt;
    Incoming out = std::move(streams.front());
    streams.erase(streams.begin());
    return out;
  }
};

// Connections that have not proven anything take one another's places in their own pool: a
// newcomer takes the place of its own address's oldest when that address has its share, else of
// the oldest of the address holding the most; a proven connection keeps its place.
TEST(MeshQuicGate, UnprovenConnectionsShareASmallPoolBoundedPerAddress) {
  auto host = pooled_host(1);
  Taken taken;
  auto closed = [](const Peer& p) { return eventually([&] { return p.connection.closed(); }); };
  auto open_count = [](const std::vector<const Peer*>& peers) {
    return std::count_if(peers.begin(), peers.end(), [](const Peer* p) { return !p->connection.closed(); });
  };

  // A proven connection from .5 first.
  Peer proven = peer_at(10, 5, *host);
  auto s = proven.connection.open_bi();
  ASSERT_TRUE(s && s->write(prefix_of(2) + "ok"));
  auto in = taken.stream(*host);
  ASSERT_TRUE(in.has_value());
  in->stream.mark_proven();

  Peer a1 = peer_at(11, 2, *host), a2 = peer_at(12, 2, *host);
  Peer a3 = peer_at(13, 2, *host);  // .2 has its share: its oldest goes
  EXPECT_TRUE(closed(a1)) << "an address took more than its share";
  Peer b1 = peer_at(21, 3, *host), b2 = peer_at(22, 3, *host);  // the pool is full now
  Peer c1 = peer_at(31, 4, *host);  // a newcomer from elsewhere: the oldest of the largest share goes
  EXPECT_TRUE(closed(a2)) << "a newcomer found no place";
  taken.from(*host);
  EXPECT_EQ(open_count({&a3, &b1, &b2, &c1, &proven}), 5) << "a connection lost its place though it had its share";

  // A flood from one more address holds its share at most; the proven one keeps its place, and
  // the others keep what the flood's share leaves of the pool.
  std::vector<Peer> flood;
  for (std::uint8_t i = 0; i < 6; ++i) flood.push_back(peer_at(static_cast<std::uint8_t>(40 + i), 6, *host));
  EXPECT_TRUE(closed(flood[3]));
  taken.from(*host);
  std::vector<const Peer*> flooding;
  for (const auto& f : flood) flooding.push_back(&f);
  EXPECT_EQ(open_count(flooding), 2);
  EXPECT_EQ(open_count({&a3, &b1, &b2, &c1}), 2);
  EXPECT_FALSE(proven.connection.closed());
}

// Where every address holds as many, the oldest connection of all goes, whatever the addresses
// are: a flood from addresses that sort after a buyer's cannot make the buyer's the one to go.
TEST(MeshQuicGate, AFullPoolOfEqualSharesGivesUpItsOldestConnection) {
  auto host = pooled_host(1);
  Taken taken;
  Peer oldest = peer_at(11, 9, *host);
  taken.from(*host);
  std::vector<Peer> later;
  for (std::uint8_t address : {2, 3, 4}) {
    later.push_back(peer_at(static_cast<std::uint8_t>(20 + address), address, *host));
    taken.from(*host);
  }
  Peer newcomer = peer_at(30, 6, *host);
  EXPECT_TRUE(eventually([&] { return oldest.connection.closed(); })) << "the oldest connection kept its place";
  taken.from(*host);
  for (const auto& p : later) EXPECT_FALSE(p.connection.closed()) << "a newer connection went first";
  EXPECT_FALSE(newcomer.connection.closed());
}

// Addresses of one network share one share: one machine (or one provider's block) with many
// addresses cannot pass for many sources. Its third connection takes the place of its first.
TEST(MeshQuicGate, AddressesOfOneNetworkShareOneShare) {
  auto host = pooled_host(1);
  Taken taken;
  Peer first = peer_from(11, "127.0.9.1", *host);
  taken.from(*host);
  Peer second = peer_from(12, "127.0.9.2", *host);
  taken.from(*host);
  Peer third = peer_from(13, "127.0.9.3", *host);
  EXPECT_TRUE(eventually([&] { return first.connection.closed(); })) << "a network took more than its share";
  taken.from(*host);
  EXPECT_FALSE(second.connection.closed());
  EXPECT_FALSE(third.connection.closed());
}

// Within its grace, a connection whose first message the program is checking (a buyer showing its
// reservation) outlasts silent ones, older or not: a flood from as many networks as it likes has
// to push out every silent newcomer before it reaches the buyer.
TEST(MeshQuicGate, AConnectionThatShowedItsFirstMessageOutlastsSilentOnes) {
  auto host = pooled_host(1, 60s);
  Taken taken;
  Peer showing = peer_at(10, 2, *host);
  auto s = showing.connection.open_bi();
  ASSERT_TRUE(s && s->write(prefix_of(2) + "ok"));
  ASSERT_TRUE(taken.stream(*host).has_value());
  std::vector<Peer> silent;
  for (std::uint8_t i = 0; i < 3; ++i) {
    silent.push_back(peer_at(static_cast<std::uint8_t>(20 + i), 3 + i, *host));
    taken.from(*host);
  }
  // The pool of four is full; each newcomer from a network of its own takes a silent one's place.
  std::vector<Peer> newcomers;
  for (std::uint8_t i = 0; i < 3; ++i) {
    newcomers.push_back(peer_at(static_cast<std::uint8_t>(30 + i), 10 + i, *host));
    EXPECT_TRUE(eventually([&] { return silent[i].connection.closed(); })) << "silent connection " << int(i) << " stayed";
    taken.from(*host);
  }
  EXPECT_FALSE(showing.connection.closed()) << "the connection the program was checking went";
}

// A buyer that showed its reservation in time keeps its place past the grace while the program
// is still checking it (a host slow to check, on a starved machine): its network's bound pushes
// out its silent connections, older or not, never the one being checked.
TEST(MeshQuicGate, AConnectionBeingCheckedPastItsGraceOutlastsItsNetworksSilentOnes) {
  auto host = pooled_host(1);  // no grace: every connection is past it at once
  Taken taken;
  Peer showing = peer_from(10, "127.0.2.1", *host);
  auto s = showing.connection.open_bi();
  ASSERT_TRUE(s && s->write(prefix_of(2) + "ok"));
  ASSERT_TRUE(taken.stream(*host).has_value());
  Peer silent = peer_from(20, "127.0.2.2", *host);
  taken.from(*host);
  // The network has its share of two: the newcomer takes the silent one's place.
  Peer newcomer = peer_from(30, "127.0.2.3", *host);
  EXPECT_TRUE(eventually([&] { return silent.connection.closed(); })) << "the silent connection stayed";
  taken.from(*host);
  EXPECT_FALSE(showing.connection.closed()) << "the connection the program was checking went";
  EXPECT_FALSE(newcomer.connection.closed());
}

// A network at its bound whose connections are all in their grace does not keep its newcomer out
// nor push its own young ones out for it: a buyer that shares a flood's network outlasts as many
// newcomers as the pool holds; past that, the oldest goes.
TEST(MeshQuicGate, ANetworkAtItsBoundWithinTheGraceLeavesItsYoungConnectionsToThePool) {
  auto host = pooled_host(1, 60s);
  Taken taken;
  Peer buyer = peer_from(10, "127.0.2.1", *host);
  taken.from(*host);
  std::vector<Peer> flood;
  for (std::uint8_t i = 0; i < 3; ++i) {
    flood.push_back(peer_from(static_cast<std::uint8_t>(20 + i), "127.0.2." + std::to_string(2 + i), *host));
    taken.from(*host);
    ASSERT_FALSE(flood.back().connection.closed()) << "newcomer " << int(i) << " was refused";
  }
  // Three newcomers of the buyer's network, one beyond its bound: the pool of four holds them all.
  for (const auto& p : flood) EXPECT_FALSE(p.connection.closed());
  EXPECT_FALSE(buyer.connection.closed()) << "the network's bound pushed its young connection out";
  // The pool is full now: the next newcomer takes the oldest's place.
  Peer next = peer_from(30, "127.0.2.9", *host);
  EXPECT_TRUE(eventually([&] { return buyer.connection.closed(); })) << "the full pool gave up no place";
  taken.from(*host);
  EXPECT_FALSE(next.connection.closed());
  for (const auto& p : flood) EXPECT_FALSE(p.connection.closed());
}

// A paying buyer dials while a flood of fresh keys from two hundred networks, each holding one
// place, keeps the pool of unproven connections full of connections in their grace. The buyer's
// first flight carries its ticket (the reservation); it says nothing more until after its
// handshake, as a buyer does that dials while the cloud reserves. It keeps its place through the
// whole flood and its first message reaches the program; a ticket the host does not take, or
// one shown by another node, keeps no place.
TEST(MeshQuicGate, ABuyerWithATicketInItsFirstFlightOutlastsAFloodFromTwoHundredNetworks) {
  const NodeKey buyer_key = public_key_of(seed_of(10));
  // As long as a reservation in compact JSON, so the client's hello spans more of its first flight.
  const std::string good_ticket = "reservation for " + node_key_hex(buyer_key) + std::string(700, '.');
  EndpointOptions o;
  o.seed = seed_of(1);
  o.bind = "127.0.0.1:0";
  o.timeouts = test_timeouts();
  o.serve.first_max = 64;
  o.serve.bidi_streams = 3;
  o.serve.unproven = 8;
  o.serve.unproven_per_address = 2;
  o.serve.unproven_grace = 60s;  // the whole flood stays within its grace
  o.serve.unproven_streams = 1;
  o.check_ticket = [&](std::string_view ticket) -> std::optional<NodeKey> {
    if (ticket == good_ticket) return buyer_key;
    return std::nullopt;
  };
  auto bound = Endpoint::bind(std::move(o));
  ASSERT_TRUE(bound) << bound.error();
  Endpoint& host = **bound;
  Taken taken;

  // A peer from network 127.0.<network>.0/24 with its own key and, perhaps, a ticket.
  const auto dial = [&](std::uint8_t fill, int network, std::string_view ticket,
                        std::chrono::milliseconds limit) -> std::optional<Peer> {
    EndpointOptions po;
    po.seed = seed_of(fill);
    po.bind = "127.0." + std::to_string(network) + ".1:0";
    po.timeouts = test_timeouts();
    auto e = Endpoint::bind(std::move(po));
    if (!e) return std::nullopt;
    auto c = (*e)->connect(host.node_key(), {host.local_address()}, limit, ticket);
    if (!c) return std::nullopt;
    return Peer{*e, *c};
  };
  std::deque<Peer> flood;
  int flood_fill = 40;
  const auto flood_from = [&](int first_network, int networks) {
    for (int n = 0; n < networks; ++n) {
      if (auto p = dial(static_cast<std::uint8_t>(flood_fill++), first_network + n, {}, connect_limit))
        flood.push_back(std::move(*p));
      taken.from(host);
      // Keys pushed out free their endpoints; the pool keeps the newest.
      while (!flood.empty() && flood.front().connection.closed()) flood.pop_front();
    }
  };

  flood_from(10, 8);  // the pool of eight is full, every connection in its grace
  const auto dial_start = std::chrono::steady_clock::now();
  auto buyer = dial(10, 2, good_ticket, 1s);
  ASSERT_TRUE(buyer.has_value()) << "the buyer found no place within 1 s";
  EXPECT_LT(std::chrono::steady_clock::now() - dial_start, 1s);
  auto bad_ticket = dial(11, 3, "reservation for nobody", connect_limit);
  auto borrowed = dial(12, 4, good_ticket, connect_limit);  // another node showing the buyer's ticket
  ASSERT_TRUE(bad_ticket.has_value() && borrowed.has_value());
  taken.from(host);

  flood_from(10, 200);  // 200 networks, 127.0.10.0/24 to 127.0.209.0/24
  EXPECT_TRUE(eventually([&] { return bad_ticket->connection.closed() && borrowed->connection.closed(); }))
      << "a ticket the host does not take, or another node's, kept a place";
  EXPECT_FALSE(buyer->connection.closed()) << "the flood pushed the buyer with a valid ticket out";

  // Only now does the buyer show itself; the program takes its first message.
  auto s = buyer->connection.open_bi();
  ASSERT_TRUE(s && s->write(prefix_of(2) + "ok"));
  auto in = taken.stream(host);
  ASSERT_TRUE(in.has_value());
  in->stream.mark_proven();
  EXPECT_FALSE(buyer->connection.closed());
}

// A buyer's handshake takes long (its path loses the host's answers for a while) and a flood of
// newcomers from forty networks passes through the pool five times over meanwhile. The ticket
// in its first flight, signed by the key it names, holds its place from that flight on: the buyer
// gets in once the answers come through. The same ticket sent by another key, on a path as slow,
// holds none: the flood pushes it out before its handshake is done.
TEST(MeshQuicGate, ASignedTicketHoldsItsPlaceFromTheFirstFlightThroughAFloodDuringTheHandshake) {
  const NodeKey buyer_key = public_key_of(seed_of(10));
  const std::string good_ticket = "reservation for " + node_key_hex(buyer_key) + std::string(700, '.');
  EndpointOptions o;
  o.seed = seed_of(1);
  o.bind = "127.0.0.1:0";
  o.timeouts.handshake = 20s;  // the held-back handshakes outlast the flood however slow the machine
  o.serve.first_max = 64;
  o.serve.unproven = 8;
  o.serve.unproven_per_address = 2;
  o.serve.unproven_grace = 60s;
  o.check_ticket = [&](std::string_view ticket) -> std::optional<NodeKey> {
    if (ticket == good_ticket) return buyer_key;
    return std::nullopt;
  };
  auto bound = Endpoint::bind(std::move(o));
  ASSERT_TRUE(bound) << bound.error();
  Endpoint& host = **bound;
  Taken taken;

  // A dial through a path that holds back the host's answers until told.
  struct SlowDial {
    SlowDial(std::uint8_t fill, Endpoint& host, const std::string& ticket) : path(host.local_address()) {
      path.drop_replies(true);
      EndpointOptions po;
      po.seed = seed_of(fill);
      po.bind = "127.0.0.1:0";
      po.timeouts.handshake = 20s;
      auto e = Endpoint::bind(std::move(po));
      if (!e) return;
      endpoint = *e;
      dial = std::jthread([this, key = host.node_key(), ticket] {
        auto c = endpoint->connect(key, {path.address()}, 20s, ticket);
        std::lock_guard lock(mutex);
        if (c)
          connection = *c;
        else
          failure = c.error();
        done = true;
      });
    }
    ~SlowDial() {
      if (endpoint) endpoint->close();
    }
    bool finished() {
      std::lock_guard lock(mutex);
      return done;
    }
    testing::UdpForwarder path;
    std::shared_ptr<Endpoint> endpoint;
    std::mutex mutex;
    bool done = false;
    std::optional<Connection> connection;
    std::string failure;
    std::jthread dial;
  };
  SlowDial owner(10, host, good_ticket);
  SlowDial copy(12, host, good_ticket);
  ASSERT_TRUE(owner.endpoint && copy.endpoint);
  // The host has read both first flights once it answers them.
  ASSERT_TRUE(eventually([&] { return owner.path.replies() > 0 && copy.path.replies() > 0; }));

  std::deque<Peer> flood;
  for (int n = 0; n < 40; ++n) {
    EndpointOptions po;
    po.seed = seed_of(static_cast<std::uint8_t>(40 + n));
    po.bind = "127.0." + std::to_string(10 + n) + ".1:0";
    po.timeouts = test_timeouts();
    auto e = Endpoint::bind(std::move(po));
    ASSERT_TRUE(e) << e.error();
    if (auto c = (*e)->connect(host.node_key(), {host.local_address()}, connect_limit)) flood.push_back({*e, *c});
    taken.from(host);
    while (!flood.empty() && flood.front().connection.closed()) flood.pop_front();
  }
  EXPECT_GE(flood.size(), 1u);

  owner.path.drop_replies(false);
  copy.path.drop_replies(false);
  ASSERT_TRUE(eventually([&] { return owner.finished() && copy.finished(); }, 30s));
  ASSERT_TRUE(owner.connection.has_value()) << "the flood pushed the ticket's owner out during its handshake: "
                                            << owner.failure;
  taken.from(host);
  EXPECT_FALSE(owner.connection->closed());
  EXPECT_FALSE(copy.connection.has_value() && !copy.connection->closed())
      << "another key's copy of the ticket kept its place through the flood";
}

// What a ticket's first flight is worth, case by case: a place for the ticket's owner signing it
// for this connection; none for another key's signature, a signature made for another
// connection, a ticket the host does not take, or the same first flight sent again after it held
// a place. The owner's third dial takes the place of its oldest.
TEST(MeshQuicGate, ATicketHoldsAPlaceOnlyWhenItsOwnerSignedItForThisConnection) {
  const NodeKey owner = public_key_of(seed_of(10));
  const std::string ticket = "reservation for " + node_key_hex(owner);
  detail::Core core;
  auto identity = TlsIdentity::create(seed_of(1));
  ASSERT_TRUE(identity);
  core.identity = *identity;
  core.tickets = std::make_unique<const detail::TicketOpener>(seed_of(1));
  core.check_ticket = [&](std::string_view t) -> std::optional<NodeKey> {
    if (t == ticket) return owner;
    return std::nullopt;
  };
  const detail::TicketSealer owner_seals(seed_of(10)), other_seals(seed_of(12));
  const auto dcid = [](char c) { return std::string(detail::cid_length, c); };
  // A server connection whose client hello carried `box` on a first flight to `first_dcid`.
  const auto arrive = [&](const std::expected<std::string, std::string>& box, const std::string& first_dcid) {
    auto c = std::make_shared<detail::ConnState>();
    c->server = true;
    c->first_dcid = first_dcid;
    c->created_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(core.conns.size());
    if (box)
      if (auto opened = core.tickets->open(*box)) {
        c->ticket = opened->ticket;
        c->ticket_proof = opened->proof;
      }
    core.conns.push_back(c);
    core.judge_ticket(*c);
    return c;
  };
  const NodeKey& host = core.identity->key();

  struct Case {
    const char* what;
    std::expected<std::string, std::string> box;
    std::string first_dcid;
  };
  const Case none[] = {
      {"another key's signature", other_seals.seal(host, dcid('b'), ticket), dcid('b')},
      {"a signature for another connection", owner_seals.seal(host, dcid('c'), ticket), dcid('d')},
      {"a ticket the host does not take", owner_seals.seal(host, dcid('e'), "reservation for nobody"), dcid('e')},
      {"a box for another node", owner_seals.seal(public_key_of(seed_of(3)), dcid('f'), ticket), dcid('f')},
  };
  for (const auto& c : none) {
    ASSERT_TRUE(c.box) << c.what << ": " << c.box.error();
    EXPECT_FALSE(arrive(c.box, c.first_dcid)->vouched_for) << c.what << " held a place";
  }

  const auto first_box = owner_seals.seal(host, dcid('a'), ticket);
  auto first = arrive(first_box, dcid('a'));
  EXPECT_EQ(first->vouched_for, owner) << "the owner's own signed ticket held no place";
  EXPECT_FALSE(arrive(first_box, dcid('a'))->vouched_for) << "the same first flight sent again held a place";
  auto second = arrive(owner_seals.seal(host, dcid('g'), ticket), dcid('g'));
  EXPECT_EQ(second->vouched_for, owner);
  auto third = arrive(owner_seals.seal(host, dcid('h'), ticket), dcid('h'));
  EXPECT_EQ(third->vouched_for, owner);
  EXPECT_FALSE(first->vouched_for) << "one node's tickets held more than " << kTicketUses << " places";
  EXPECT_EQ(second->vouched_for, owner);
}

// A ticket is sealed to the node dialled: a node with another key at its address (an impostor,
// or whoever sits on the path) gets the client's first flight but cannot read the ticket in it;
// the node dialled reads it whole.
TEST(MeshQuicGate, OnlyTheNodeDialledReadsTheTicket) {
  std::mutex seen_mutex;
  std::vector<std::pair<std::uint8_t, std::string>> seen;  // who read which ticket
  const auto node = [&](std::uint8_t fill) {
    EndpointOptions o;
    o.seed = seed_of(fill);
    o.bind = "127.0.0.1:0";
    o.timeouts = test_timeouts();
    o.check_ticket = [&, fill](std::string_view ticket) -> std::optional<NodeKey> {
      std::lock_guard lock(seen_mutex);
      seen.emplace_back(fill, std::string(ticket));
      return std::nullopt;
    };
    auto e = Endpoint::bind(std::move(o));
    if (!e) ADD_FAILURE() << e.error();
    return e ? *e : nullptr;
  };
  auto host = node(1);
  auto impostor = node(3);
  auto client = make_endpoint(2);
  ASSERT_TRUE(host && impostor && client);
  const std::string ticket = "reservation for " + node_key_hex(client->node_key()) + " at " + host->node_id();
  EXPECT_FALSE(client->connect(host->node_key(), {impostor->local_address()}, connect_limit, ticket))
      << "the impostor passed for the host";
  ASSERT_TRUE(client->connect(host->node_key(), {host->local_address()}, connect_limit, ticket));
  std::lock_guard lock(seen_mutex);
  const std::vector<std::pair<std::uint8_t, std::string>> only_the_host = {{1, ticket}};
  EXPECT_EQ(seen, only_the_host);
}

// A program frees what it holds for a stream in the stream's closing hook, which runs before QUIC
// lets the peer open the stream that takes its place: a peer that drops a finished stream while
// the program is still busy with it (and opens its next at once) finds the place free.
TEST(MeshQuicGate, AStreamsClosingHookRunsBeforeThePeerMayOpenItsNext) {
  EndpointOptions o;
  o.seed = seed_of(1);
  o.bind = "127.0.0.1:0";
  o.timeouts = test_timeouts();
  o.serve.first_max = 64;
  o.serve.bidi_streams = 1;
  auto host = Endpoint::bind(std::move(o));
  ASSERT_TRUE(host) << host.error();
  auto client = make_endpoint(2);
  auto c = client->connect((*host)->node_key(), {(*host)->local_address()}, connect_limit);
  ASSERT_TRUE(c) << c.error();
  Taken taken;
  std::vector<std::shared_ptr<std::atomic<bool>>> freed;
  std::vector<Incoming> busy;  // the program still holds every stream it was given
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto s = c->open_bi(connect_limit);
    ASSERT_TRUE(s) << s.error();
    if (round > 0) {
      EXPECT_TRUE(freed[round - 1]->load()) << "the peer had its next stream before the hook ran";
    }
    ASSERT_TRUE(s->write(prefix_of(4) + "turn"));
    ASSERT_TRUE(s->finish());
    auto in = taken.stream(**host);
    ASSERT_TRUE(in.has_value());
    freed.push_back(std::make_shared<std::atomic<bool>>(false));
    in->stream.on_closed([flag = freed.back()] { *flag = true; });
    ASSERT_TRUE(in->stream.write("done"));
    auto answer = s->read(16, connect_limit);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "done");
    busy.push_back(std::move(*in));
    // The peer drops its finished stream; the program has not ended its side.
  }
  // A hook set once the stream is over runs at once.
  bool at_once = false;
  ASSERT_TRUE(eventually([&] { return freed.back()->load(); }));
  busy.back().stream.on_closed([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

// An unproven connection opens one stream at a time; proven, it opens the host's full number. A
// stream whose window is widened takes a body that large in without the host reading.
TEST(MeshQuicGate, StreamsGrowWithProofAndAWidenedStreamTakesItsBody) {
  auto host = pooled_host(1);
  Taken taken;
  Peer peer = peer_at(2, 1, *host);
  auto first = peer.connection.open_bi();
  ASSERT_TRUE(first && first->write(prefix_of(2) + "hi"));
  auto second = peer.connection.open_bi(300ms);
  ASSERT_FALSE(second.has_value()) << "an unproven connection opened a second stream";
  EXPECT_EQ(second.error(), no_stream_text);

  auto in = taken.stream(*host);
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(in->connection.proven());
  in->stream.mark_proven();
  EXPECT_TRUE(in->connection.proven());
  auto more = peer.connection.open_bi(connect_limit);
  auto most = peer.connection.open_bi(connect_limit);
  EXPECT_TRUE(more.has_value() && most.has_value()) << "proof did not raise the streams";

  // 200 KiB behind the greeting, 4 KiB of window: widened, it is all taken in unread.
  const std::string body = random_bytes(200 * 1024, 7);
  ASSERT_TRUE(first->write(body));
  ASSERT_TRUE(first->finish());
  auto greeting = in->stream.read(6, connect_limit);
  ASSERT_TRUE(greeting.has_value());
  in->stream.set_window(body.size());
  EXPECT_TRUE(first->wait_taken(connect_limit)) << "the widened window did not take the body in";
  auto rest = read_all(in->stream);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, body);
}

}  // namespace
}  // namespace velk::mesh::quic
