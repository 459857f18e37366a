#include "mesh/quic/endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "mesh/quic/test_endpoints.hpp"
#include "mesh/quic/udp_forwarder_test_helper.hpp"

namespace velk::mesh::quic {
namespace {

using namespace std::chrono_literals;
using namespace velk::mesh::quic::testing;

// A host and a client connected over loopback.
struct Pair {
  std::shared_ptr<Endpoint> host, client;
  Connection from_client, at_host;

  explicit Pair(Timeouts t = test_timeouts()) {
    host = make_endpoint(1, t);
    client = make_endpoint(2, t);
    auto accepted = std::async(std::launch::async, [&] { return host->accept(connect_limit); });
    auto c = client->connect(host->node_key(), {host->local_address()}, connect_limit);
    if (!c) ADD_FAILURE() << c.error();
    auto a = accepted.get();
    if (!a) ADD_FAILURE() << "the host accepted nothing";
    if (c) from_client = *c;
    if (a) at_host = *a;
  }

  // A stream the client opened and the host has taken, after its first bytes.
  struct Opened {
    Stream at_client, at_host;
  };
  std::optional<Opened> open_greeted(std::string_view greeting) {
    auto s = from_client.open_bi();
    if (!s || !s->write(greeting)) return std::nullopt;
    auto hs = at_host.accept_bi();
    if (!hs) return std::nullopt;
    auto got = hs->read(greeting.size());
    if (!got || *got != greeting) return std::nullopt;
    return Opened{*s, *hs};
  }
};

TEST(MeshQuic, HandshakeProvesBothNodeKeys) {
  Pair p;
  ASSERT_TRUE(p.from_client.valid() && p.at_host.valid());
  EXPECT_EQ(p.from_client.peer(), p.host->node_key());
  EXPECT_EQ(p.at_host.peer(), p.client->node_key());
  EXPECT_EQ(p.at_host.peer_id(), shared::public_key_hex(seed_of(2)));
  EXPECT_EQ(p.from_client.remote_address(), format_socket_address(p.host->local_address()));
  EXPECT_EQ(p.host->node_id(), shared::public_key_hex(seed_of(1)));
}

TEST(MeshQuic, WrongKeyFailsTheHandshakeInEitherDirection) {
  // The client expects another node than the one answering.
  {
    auto host = make_endpoint(1);
    auto client = make_endpoint(2);
    auto wrong = public_key_of(seed_of(9));
    auto c = client->connect(wrong, {host->local_address()}, connect_limit);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("connect: the peer's key " + host->node_id() + " is not the expected node " +
                             node_key_hex(wrong)),
              std::string::npos)
        << c.error();
    EXPECT_FALSE(host->accept(300ms)) << "a failed handshake is never handed to the host";
  }
  // The host admits only one node; another client is refused.
  {
    auto allowed = public_key_of(seed_of(7));
    std::atomic<int> asked{0};
    auto host = make_endpoint(1, test_timeouts(), [&](const NodeKey& k) {
      ++asked;
      return k == allowed;
    });
    auto stranger = make_endpoint(2);
    auto c = stranger->connect(host->node_key(), {host->local_address()}, connect_limit);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("handshake refused by the peer"), std::string::npos) << c.error();
    EXPECT_FALSE(host->accept(300ms));
    EXPECT_EQ(asked.load(), 1);

    auto friend_node = make_endpoint(7);
    auto ok = friend_node->connect(host->node_key(), {host->local_address()}, connect_limit);
    ASSERT_TRUE(ok) << ok.error();
    auto a = host->accept(connect_limit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->peer(), allowed);
  }
}

TEST(MeshQuic, FiveMegabytesEachWayArriveIntact) {
  Pair p;
  const auto up = random_bytes(5 << 20, 1);
  const auto down = random_bytes(5 << 20, 2);
  auto host_side = std::async(std::launch::async, [&]() -> std::string {
    auto s = p.at_host.accept_bi();
    if (!s) return "accept: " + s.error();
    auto got = read_all(*s);
    if (!got) return "read: " + got.error();
    if (*got != up) return "upload differs (" + std::to_string(got->size()) + " bytes)";
    if (auto w = s->write(down); !w) return "write: " + w.error();
    if (auto f = s->finish(); !f) return "finish: " + f.error();
    s->wait_taken(connect_limit);
    return "";
  });
  auto s = p.from_client.open_bi();
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->write(up));
  ASSERT_TRUE(s->finish());
  auto got = read_all(*s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), down.size());
  EXPECT_TRUE(*got == down) << "download differs";
  EXPECT_EQ(host_side.get(), "");
}

TEST(MeshQuic, ConcurrentStreamsKeepTheirOwnBytes) {
  Pair p;
  constexpr int streams = 8;
  // The host echoes every stream, each in a thread of its own, the way the host serves requests.
  auto host_side = std::async(std::launch::async, [&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < streams; ++i) {
      auto s = p.at_host.accept_bi();
      if (!s) break;
      workers.emplace_back([stream = *s]() mutable {
        auto got = read_all(stream);
        if (got) {
          (void)stream.write(*got);
          (void)stream.finish();
          stream.wait_taken(connect_limit);
        }
      });
    }
    for (auto& w : workers) w.join();
  });
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < streams; ++i) {
    results.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto payload = random_bytes(100'000 + 997 * i, 10 + i);
      auto s = p.from_client.open_bi();
      if (!s) return s.error();
      // Several writes per stream, so their pieces interleave with the other streams'.
      for (std::size_t at = 0; at < payload.size(); at += 7000) {
        if (auto w = s->write(std::string_view(payload).substr(at, 7000)); !w) return w.error();
      }
      if (auto f = s->finish(); !f) return f.error();
      auto got = read_all(*s);
      if (!got) return got.error();
      return *got == payload ? "" : "stream " + std::to_string(i) + " differs";
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "");
  host_side.get();
}

TEST(MeshQuic, FinishResetStopAndCloseMapToTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Stream&, Connection&)> host_does;
    const char* client_reads;  // "" = clean end after the greeting
  };
  const Case cases[] = {
      {"finish", [](Stream& s, Connection&) { (void)s.finish(); }, ""},
      {"reset", [](Stream& s, Connection&) { s.reset(7); }, "closed stream"},
      {"close connection", [](Stream&, Connection& c) { c.close(1, "not offering"); }, "connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto opened = p.open_greeted("hello");
    ASSERT_TRUE(opened);
    c.host_does(opened->at_host, p.at_host);
    auto r = opened->at_client.read(100);
    if (std::string(c.client_reads).empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.client_reads);
    }
  }
}

TEST(MeshQuic, PeersCloseCodeAndReasonReachTheOtherSide) {
  Pair p;
  p.at_host.close(1, "not offering");
  auto info = p.from_client.wait_closed();
  EXPECT_TRUE(info.application);
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 1u);
  EXPECT_EQ(info.reason, "not offering");
  EXPECT_EQ(info.text, "closed by the peer (code 1: not offering)");
  // Everything on the closed connection now fails the same way.
  auto s = p.from_client.open_bi();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "connection lost");
  EXPECT_EQ(p.from_client.accept_uni().error(), "connection lost");
  auto mine = p.at_host.close_info();
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->by_peer);
}

// The node's own datagrams start with a zero byte; no QUIC packet may, or it is lost to the raw
// handler (a lost close left the peer open until its idle time-out).
TEST(MeshQuic, NoQuicPacketIsTakenForARawDatagram) {
  Pair p;
  std::atomic<int> raw{0};
  p.host->set_raw_handler([&](const SocketAddress&, std::string_view) { ++raw; });
  p.client->set_raw_handler([&](const SocketAddress&, std::string_view) { ++raw; });
  auto opened = p.open_greeted("hi");
  ASSERT_TRUE(opened);
  // Each round trip is a few short packets each way: thousands of first bytes.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(opened->at_client.write("x"));
    auto got = opened->at_host.read(1);
    ASSERT_TRUE(got && *got == "x") << i;
    ASSERT_TRUE(opened->at_host.write("y"));
    auto back = opened->at_client.read(1);
    ASSERT_TRUE(back && *back == "y") << i;
  }
  EXPECT_EQ(raw.load(), 0);
}

TEST(MeshQuic, StoppedStreamFailsTheWriterAndLocalMisuseIsRefused) {
  Pair p;
  auto opened = p.open_greeted("x");
  ASSERT_TRUE(opened);
  auto* s = &opened->at_client;
  opened->at_host.stop(3);
  EXPECT_EQ(opened->at_host.read(10).error(), "closed stream");
  // The writer learns of the stop once it comes back; poll with a generous bound.
  std::string error;
  for (int i = 0; i < 2000 && error.empty(); ++i) {
    auto w = s->write("more");
    if (!w) error = w.error();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(error, "closed stream");

  auto t = p.from_client.open_bi();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->finish());
  EXPECT_EQ(t->write("after the end").error(), "closed stream");
}

TEST(MeshQuic, ReadWithALimitTimesOutAndTheStreamStaysUsable) {
  Pair p;
  auto opened = p.open_greeted("ping");
  ASSERT_TRUE(opened);
  auto quiet = opened->at_client.read(100, 50ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "read timed out");
  ASSERT_TRUE(opened->at_host.write("pong"));
  auto answer = opened->at_client.read(100, connect_limit);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "pong");
  // After the connection is gone, finishing fails like everything else on it.
  p.at_host.close(0, "");
  p.from_client.wait_closed();
  EXPECT_EQ(opened->at_client.finish().error(), "connection lost");
  EXPECT_EQ(opened->at_client.write("late").error(), "connection lost");
}

TEST(MeshQuic, StreamsDroppedUnreadGiveTheirWindowBack) {
  Pair p;
  const std::string mebibyte(1 << 20, 'q');
  // Eight times the connection's first window; without the unread bytes given back, the sender
  // would stall after about four rounds.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto s = p.from_client.open_bi();
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->write(mebibyte));
    ASSERT_TRUE(s->finish());
    ASSERT_TRUE(s->wait_taken(connect_limit)) << "the host took all of it";
    auto hs = p.at_host.accept_bi();
    ASSERT_TRUE(hs);
    auto first = hs->read(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "q");
  }
}

TEST(MeshQuic, OneWayByeIsTakenAndRead) {
  Pair p;
  auto bye = p.at_host.open_uni();
  ASSERT_TRUE(bye);
  ASSERT_TRUE(bye->write("bye"));
  ASSERT_TRUE(bye->finish());
  auto incoming = p.from_client.accept_uni();
  ASSERT_TRUE(incoming) << incoming.error();
  auto got = read_all(*incoming);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "bye");
  EXPECT_TRUE(bye->wait_taken(connect_limit));
  // Our own one-way stream has nothing to read.
  EXPECT_EQ(*bye->read(10), "");
}

TEST(MeshQuic, VanishedPeerGivesConnectionLostWithinTheIdleTimeout) {
  Timeouts t = test_timeouts();
  t.idle = 800ms;
  t.keep_alive = 200ms;
  auto host = make_endpoint(1, t);
  auto client = make_endpoint(2, t);
  testing::UdpForwarder path(host->local_address());
  auto accepted = std::async(std::launch::async, [&] { return host->accept(connect_limit); });
  auto c = client->connect(host->node_key(), {path.address()}, connect_limit);
  ASSERT_TRUE(c) << c.error();
  auto at_host = accepted.get();  // held: dropping it would close the connection cleanly
  ASSERT_TRUE(at_host);
  auto s = c->open_bi();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("are you there"));
  path.drop_all(true);
  auto start = std::chrono::steady_clock::now();
  auto r = s->read(100);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connection lost");
  EXPECT_LT(waited, 15s) << "bounded by the idle time-out, with room for a loaded machine";
  auto info = c->close_info();
  ASSERT_TRUE(info);
  EXPECT_NE(info->text.find("idle time-out"), std::string::npos) << info->text;
}

// A peer the program waits on that goes dark (its program killed: no close, no packet) is lost
// within the watch's silence, long before the idle time-out; one that answers only its transport
// (its program thinking for longer than the silence) stays, however long the connection was quiet
// before the watch began.
TEST(MeshQuic, AWatchedPeerThatGoesDarkIsLostWithinItsSilenceAndALiveOneStays) {
  Timeouts t = test_timeouts();
  t.probe = 200ms;
  t.silence = 1s;
  auto host = make_endpoint(1, t);
  auto client = make_endpoint(2, t);
  testing::UdpForwarder path(host->local_address());
  auto accepted = std::async(std::launch::async, [&] { return host->accept(connect_limit); });
  auto c = client->connect(host->node_key(), {path.address()}, connect_limit);
  ASSERT_TRUE(c) << c.error();
  auto at_host = accepted.get();
  ASSERT_TRUE(at_host);
  auto s = c->open_bi();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("are you there"));

  // Quiet for longer than the silence, then watched: the probes are answered, nothing is lost.
  ASSERT_TRUE(eventually([&] { return path.quiet_for() > 1500ms; }, 60s)) << "the path never went quiet";
  {
    const auto watch = c->watch_peer();
    auto r = s->read(100, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), read_timeout_text) << "a live peer's transport answers the probes";
    EXPECT_FALSE(c->closed());
  }

  const auto watch = c->watch_peer();
  path.drop_all(true);
  const auto dark = std::chrono::steady_clock::now();
  auto r = s->read(100);
  const auto waited = std::chrono::steady_clock::now() - dark;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connection lost");
  EXPECT_LT(waited, 5s) << "the idle time-out is 30 s; the silence 1 s";
  auto info = c->close_info();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->by_peer);
  EXPECT_EQ(info->code, silent_code);
  EXPECT_GE(info->silence, 1s);
  EXPECT_NE(info->text.find("went silent"), std::string::npos) << info->text;
}

// While fresh sources from two hundred networks dial a host as fast as they can, each giving up
// at once (half of them with a ticket the host does not take), a peer already connected to it is
// served as before: its messages keep coming back (how fast is the flood benchmark's to say), and
// a newcomer from another network with a valid ticket in its first flight gets in within the wait
// a buyer gives one handshake with a host (10 s). The host bounds what peers get before they prove
// anything as a mesh host does (a small pool of unproven connections that the flood keeps turning
// over).
TEST(MeshQuic, AFloodOfHandshakesDoesNotHoldUpAConnectedPeersStreams) {
  EndpointOptions n;
  n.seed = seed_of(3);
  n.bind = "127.0.0.2:0";
  // The product's own limits: a buyer that is not in by then has given the host up.
  n.timeouts = Timeouts{};
  auto newcomer = Endpoint::bind(n);
  ASSERT_TRUE(newcomer);
  const NodeKey paying = (*newcomer)->node_key();
  EndpointOptions h;
  // The newcomer carries a ticket in its first flight, as a buyer with a reservation does.
  h.check_ticket = [paying](std::string_view ticket) -> std::optional<NodeKey> {
    if (ticket == "reserved") return paying;
    return std::nullopt;
  };
  h.seed = seed_of(1);
  h.bind = "127.0.0.1:0";
  h.timeouts = test_timeouts();
  h.serve.connections = 256;
  h.serve.unproven = 64;
  h.serve.unproven_per_address = 8;
  h.serve.unproven_grace = 2s;
  auto host = Endpoint::bind(h);
  ASSERT_TRUE(host) << host.error();
  auto client = make_endpoint(2);
  auto accepted = std::async(std::launch::async, [&] { return (*host)->accept(connect_limit); });
  auto out = client->connect((*host)->node_key(), {(*host)->local_address()}, connect_limit);
  ASSERT_TRUE(out) << out.error();
  auto in = accepted.get();
  ASSERT_TRUE(in);
  auto at_client = out->open_bi();
  ASSERT_TRUE(at_client && at_client->write("ping"));
  auto at_host = in->accept_bi();
  ASSERT_TRUE(at_host);
  ASSERT_TRUE(at_host->read(4, 10s));
  // Proven, as a host marks a buyer that showed its reservation: no flood pushes it out.
  at_host->mark_proven();

  std::atomic<bool> stop{false};
  std::atomic<int> dialled{0};
  constexpr int kSources = 200;
  std::vector<std::shared_ptr<Endpoint>> sources;
  for (int i = 0; i < kSources; ++i) {
    EndpointOptions o;
    o.seed = seed_of(static_cast<std::uint8_t>(i));
    o.seed[1] = 0xF1;
    o.bind = "127." + std::to_string(1 + i / 100) + "." + std::to_string(i % 100) + ".1:0";
    o.timeouts = test_timeouts();
    if (auto e = Endpoint::bind(o)) sources.push_back(*e);
  }
  ASSERT_EQ(sources.size(), static_cast<std::size_t>(kSources));
  std::vector<std::jthread> flood;
  for (int i = 0; i < kSources; ++i)
    flood.emplace_back([&, i] {
      // A flood comes from other computers: here its 200 senders share the host's processors, so
      // on a busy machine they yield to the host rather than starve it, as a remote flood could not.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      while (!stop) {
        (void)sources[static_cast<std::size_t>(i)]->connect((*host)->node_key(), {(*host)->local_address()}, 20ms,
                                                            i % 2 ? "forged" : "");
        ++dialled;
      }
    });
  ASSERT_TRUE(eventually([&] { return dialled >= 2000; }, 60s));
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(at_client->write("ping"));
    auto got = at_host->read(4, 10s);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(at_host->write(*got));
    auto back = at_client->read(4, 10s);
    ASSERT_TRUE(back) << back.error();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  const auto dial_start = std::chrono::steady_clock::now();
  auto joined = (*newcomer)->connect((*host)->node_key(), {(*host)->local_address()}, n.timeouts.handshake, "reserved");
  const auto dial_took = std::chrono::steady_clock::now() - dial_start;
  stop = true;
  flood.clear();
  EXPECT_TRUE(joined) << joined.error() << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(dial_took).count() << " ms";
  std::cout << "[ flood ] slowest round trip "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms, newcomer in after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(dial_took).count() << " ms\n";
}

TEST(MeshQuic, CandidatesAreTriedInOrderUntilOneAnswers) {
  Timeouts t = test_timeouts();
  t.handshake = 400ms;
  auto host = make_endpoint(1, t);
  auto client = make_endpoint(2, t);
  // Forwarders that swallow every datagram stand for addresses where nobody answers.
  testing::UdpForwarder relay(host->local_address());
  relay.drop_all(true);
  testing::UdpForwarder dead(host->local_address());
  dead.drop_all(true);
  testing::UdpForwarder live(host->local_address());

  auto c = client->connect(host->node_key(), {dead.address(), live.address()}, connect_limit);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->remote_address(), format_socket_address(live.address()));

  auto none = client->connect(host->node_key(), {dead.address(), relay.address()}, connect_limit);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "connect: timeout");
  auto empty = client->connect(host->node_key(), {}, connect_limit);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "connect: timeout");
  // The overall limit bounds every attempt together.
  auto start = std::chrono::steady_clock::now();
  auto bounded = client->connect(host->node_key(), {dead.address(), relay.address(), dead.address()}, 500ms);
  EXPECT_FALSE(bounded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(MeshQuic, ClosingTheEndpointEndsItsConnectionsAndAccepts) {
  Pair p;
  auto waiting = std::async(std::launch::async, [&] { return p.host->accept(); });
  auto s = p.from_client.open_bi();
  ASSERT_TRUE(s);
  p.host->close();
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(p.host->closed());
  EXPECT_EQ(s->read(10).error(), "connection lost");
  auto again = p.client->connect(p.host->node_key(), {p.host->local_address()}, 300ms);
  EXPECT_FALSE(again);
}

TEST(MeshQuic, AHostThatDoesNotAcceptTurnsAwayConnectionsBeyondItsBacklog) {
  auto host = make_endpoint(1);
  auto client = make_endpoint(2);
  std::vector<Connection> waiting;
  for (int i = 0; i < 64; ++i) {
    auto c = client->connect(host->node_key(), {host->local_address()}, connect_limit);
    ASSERT_TRUE(c) << i << ": " << c.error();
    waiting.push_back(*c);
  }
  auto refused = client->connect(host->node_key(), {host->local_address()}, connect_limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "connect: closed by the peer (code 2: too many connections waiting to be accepted)");
  // Taking one makes room for the next.
  ASSERT_TRUE(host->accept(connect_limit));
  auto next = client->connect(host->node_key(), {host->local_address()}, connect_limit);
  EXPECT_TRUE(next) << next.error();
}

TEST(MeshQuic, DualStackEndpointsReachIpv4AndAnIpv4EndpointSkipsIpv6) {
  auto bind_at = [](std::uint8_t fill, const char* address) {
    EndpointOptions o;
    o.seed = seed_of(fill);
    o.bind = address;
    o.timeouts = test_timeouts();
    auto e = Endpoint::bind(std::move(o));
    EXPECT_TRUE(e) << (e ? "" : e.error());
    return e ? *e : nullptr;
  };
  auto host = bind_at(1, "[::]:0");
  auto v4_client = bind_at(2, "127.0.0.1:0");
  auto dual_client = bind_at(3, "[::]:0");
  ASSERT_TRUE(host && v4_client && dual_client);
  auto port = std::to_string(host->local_address().port());
  auto at_v4 = *parse_socket_address("127.0.0.1:" + port);
  for (auto& client : {v4_client, dual_client}) {
    auto accepted = std::async(std::launch::async, [&] { return host->accept(connect_limit); });
    auto c = client->connect(host->node_key(), {at_v4}, connect_limit);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->remote_address(), "127.0.0.1:" + port);
    auto a = accepted.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->remote_address(), "127.0.0.1:" + std::to_string(client->local_address().port()));
  }
  auto v6_only = v4_client->connect(host->node_key(), {*parse_socket_address("[::1]:" + port)}, connect_limit);
  ASSERT_FALSE(v6_only);
  EXPECT_EQ(v6_only.error(), "connect: [::1]:" + port + ": not reachable from an IPv4 endpoint");
}

TEST(MeshQuic, BindRefusesWhatIsNoAddressAndReportsABusyPort) {
  EndpointOptions o;
  o.bind = "localhost:0";
  auto e = Endpoint::bind(o);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "mesh endpoint: not an IP address with a port: localhost:0");
  auto first = make_endpoint(1);
  EndpointOptions same;
  same.bind = format_socket_address(first->local_address());
  auto second = Endpoint::bind(same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("mesh endpoint: bind " + same.bind + ": ", 0), 0u) << second.error();
}

}  // namespace
}  // namespace velk::mesh::quic
