// Throughput of one stream and the round trip of a small message over loopback.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "mesh/quic/endpoint.hpp"
#include "mesh/quic/first_flight.hpp"
#include "mesh/quic/udp_forwarder_test_helper.hpp"

namespace velk::mesh::quic {
namespace {

using namespace std::chrono_literals;

struct Loopback {
  std::shared_ptr<Endpoint> host, client;
  Connection out, in;
  Loopback() {
    EndpointOptions h, c;
    h.seed.fill(1);
    c.seed.fill(2);
    h.bind = c.bind = "127.0.0.1:0";
    host = *Endpoint::bind(h);
    client = *Endpoint::bind(c);
    auto accepted = std::async(std::launch::async, [&] { return host->accept(20s); });
    out = *client->connect(host->node_key(), {host->local_address()}, 20s);
    in = *accepted.get();
  }
};

void BM_StreamThroughput(benchmark::State& state) {
  Loopback l;
  const std::string block(static_cast<std::size_t>(state.range(0)), 'x');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto sink = std::async(std::launch::async, [&] {
      auto s = l.in.accept_bi();
      std::size_t total = 0;
      for (;;) {
        auto r = s->read(1 << 16);
        if (!r || r->empty()) break;
        total += r->size();
      }
      return total;
    });
    auto s = l.out.open_bi();
    (void)s->write(block);
    (void)s->finish();
    bytes += static_cast<std::int64_t>(sink.get());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamThroughput)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallMessageRoundTrip(benchmark::State& state) {
  Loopback l;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    auto s = l.in.accept_bi();
    while (!stop) {
      auto r = s->read(4096);
      if (!r || r->empty()) break;
      (void)s->write(*r);
    }
  });
  auto s = l.out.open_bi();
  const std::string message(100, 'm');
  for (auto _ : state) {
    (void)s->write(message);
    std::size_t got = 0;
    while (got < message.size()) {
      auto r = s->read(4096);
      if (!r || r->empty()) break;
      got += r->size();
    }
  }
  stop = true;
  (void)s->finish();
  echo.join();
}
BENCHMARK(BM_SmallMessageRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A fresh stream's round trip on an open connection: one byte out, one back (a mesh turn opens a
// stream per turn).
void BM_NewStreamRoundTrip(benchmark::State& state) {
  Loopback l;
  for (auto _ : state) {
    auto served = std::async(std::launch::async, [&] {
      auto s = l.in.accept_bi();
      if (!s) return;
      (void)s->read(4096);
      (void)s->write("y");
      (void)s->finish();
    });
    auto s = l.out.open_bi();
    (void)s->write("x");
    (void)s->read(16);
    (void)s->finish();
    served.get();
  }
}
BENCHMARK(BM_NewStreamRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same exchange answered by one long-lived thread, as a serving node does: without the cost of
// starting a thread per stream, what is left is the transport's own.
void BM_NewStreamRoundTripServed(benchmark::State& state) {
  Loopback l;
  std::thread server([&] {
    for (;;) {
      auto s = l.in.accept_bi();
      if (!s) return;
      auto r = s->read(4096);
      if (!r || r->empty()) return;  // the closing stream below
      (void)s->write("y");
      (void)s->finish();
    }
  });
  for (auto _ : state) {
    auto s = l.out.open_bi();
    (void)s->write("x");
    (void)s->read(16);
    (void)s->finish();
  }
  if (auto last = l.out.open_bi()) (void)last->finish();
  server.join();
}
BENCHMARK(BM_NewStreamRoundTripServed)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a host spends on each first Initial packet of a flood to learn whether it carries a ticket
// (Arg 0: none, as a flood's; Arg 1: a buyer's), before the packet waits its turn.
void BM_FirstFlightTicketLook(benchmark::State& state) {
  EndpointOptions c;
  c.seed.fill(2);
  c.bind = "127.0.0.1:0";
  auto client = *Endpoint::bind(c);
  shared::Seed host_seed;
  host_seed.fill(1);
  testing::UdpForwarder path(*parse_socket_address("127.0.0.1:1"));
  path.drop_replies(true);
  const std::string ticket = state.range(0) ? std::string(550, 'r') : std::string();
  auto dial = std::async(std::launch::async,
                         [&] { return client->connect(public_key_of(host_seed), {path.address()}, 20s, ticket); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (path.from_client().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  client->close();
  (void)dial.get();
  if (path.from_client().empty()) {
    state.SkipWithError("the client sent nothing");
    return;
  }
  const std::string initial = path.from_client().front();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(initial.data());
  for (auto _ : state) benchmark::DoNotOptimize(detail::first_flight_ticket(bytes, initial.size()));
}
BENCHMARK(BM_FirstFlightTicketLook)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk::mesh::quic
