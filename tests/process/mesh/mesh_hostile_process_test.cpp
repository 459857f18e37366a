// A sharing host in the running program under a peer of the test's own that has no reservation:
// it opens many connections and hundreds of streams and sends unfinished, oversized messages.
// The host spends nothing on it (no thread per connection or stream, no buffer for a message it
// has no use for), holds only a few of its connections, closes its streams, and a paying buyer's
// turn is served meanwhile as fast as ever.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "process/mesh/mesh_program_fixture.hpp"
#include "mesh/node/node.hpp"
#include "mesh/node/stream.hpp"
#include "shared/signatures.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using Clock = std::chrono::steady_clock;

// "Threads:" and "VmRSS:" (kB) of a process, from /proc/<pid>/status.
struct Usage {
  long threads = 0;
  long rss_kb = 0;
};
Usage usage_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Usage u;
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> u.threads;
    if (key == "VmRSS:") in >> u.rss_kb;
    std::string rest;
    std::getline(in, rest);
  }
  return u;
}

std::string frame_prefix(std::uint32_t length) {
  std::string p(4, '\0');
  p[0] = static_cast<char>(length >> 24);
  p[1] = static_cast<char>(length >> 16);
  p[2] = static_cast<char>(length >> 8);
  p[3] = static_cast<char>(length);
  return p;
}

shared::Seed seed_of(std::uint8_t fill) {
  shared::Seed seed{};
  seed.fill(fill);
  return seed;
}

class MeshHostileProcess : public testing::MeshHostProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-hostile", true));
    serve_shared_model();
    use_stub_cloud();
  }

  // One paying turn of the test's buyer; the seconds it took from the stream's opening to the
  // receipt, or the failure.
  std::expected<double, std::string> paid_turn(mesh::quic::Connection& connection, mesh::Mesh& buyer,
                                               const std::string& host_id, int n) {
    mesh::Signed reservation;
    reservation.body = mesh::Reservation{"res-" + std::to_string(n), buyer.node_id, host_id, "llama3", 100, 200,
                                         100'000, 9'999'999'999};
    reservation.key = stub_.mesh_server_key();
    reservation.sig = stub_.mesh_sign(mesh::reservation_signing_bytes(reservation.body));
    ollama_.push_chat(testkit::OllamaStub::ndjson_reply(
        {{{"message", {{"role", "assistant"}, {"content", "served"}}}, {"done", false}},
         {{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"prompt_eval_count", 5}, {"eval_count", 2}}}));
    const auto start = Clock::now();
    auto stream = connection.open_bi();
    if (!stream) return std::unexpected(stream.error());
    const std::string chat = "paid-" + std::to_string(n);
    if (!mesh::send_frame(*stream, mesh::msg::Hello{reservation}) ||
        !mesh::send_frame(*stream, mesh::msg::Start{chat, "llama3", {json{{"role", "user"}, {"content", "hi"}}}, {}}))
      return std::unexpected(std::string("send failed"));
    mesh::TimedFrameReader reader(*stream);
    for (;;) {
      auto m = reader.next(Clock::now() + 60s);
      if (!m) return std::unexpected(m.error());
      if (auto* e = std::get_if<mesh::msg::Error>(&*m)) return std::unexpected(e->code + ": " + e->message);
      if (auto* d = std::get_if<mesh::msg::Done>(&*m)) {
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        (void)mesh::send_frame(*stream,
                               mesh::msg::Ack{chat, shared::sign_hex(buyer.secret, mesh::receipt_signing_payload(d->receipt))});
        (void)stream->finish();
        return took;
      }
    }
  }
};

TEST_F(MeshHostileProcess, APeerWithoutReservationGetsNothingWhileAPayingBuyerIsServed) {
  pid_t pid = -1;
  auto page = start_sharing(&pid);
  ASSERT_TRUE(page);
  ASSERT_TRUE(testing::wait_until([&] { return !stub_.requests_to("/api/mesh/announce").empty(); }))
      << read(log_path());
  const json body = stub_.requests_to("/api/mesh/announce")[0].json();
  const std::string host_id = body["endpoint"];
  const std::string address = body["addrs"].at(0);
  const std::string port = address.substr(address.rfind(':') + 1);
  mesh::Provider provider;
  provider.endpoint = host_id;
  provider.addrs = {"127.0.0.1:" + port};
  auto host_key = mesh::quic::parse_node_key(host_id);
  ASSERT_TRUE(host_key.has_value());
  auto candidates = mesh::quic::dial_candidates(provider.addrs, "");

  // The paying buyer: connected, and one turn served before anything else happens, so that what
  // follows is measured against a host that has served.
  mesh::NodeOptions options;
  options.bind = "127.0.0.1:0";
  mesh::Mesh buyer(seed_of(5), options);
  auto paying = mesh::connect(buyer, provider);
  ASSERT_TRUE(paying.has_value()) << paying.error();
  auto warm = paid_turn(*paying, buyer, host_id, 1);
  ASSERT_TRUE(warm.has_value()) << warm.error() << read(log_path());

  // The host at rest: sharing, one buyer connected, nothing running.
  Usage idle;
  ASSERT_TRUE(testing::wait_until([&] {
    const Usage a = usage_of(pid);
    std::this_thread::sleep_for(300ms);
    idle = usage_of(pid);
    return idle.threads == a.threads && idle.threads > 0;
  }));

  // The hostile peer: a node of its own, never registered, no reservation. 20 connections and 500
  // streams over them: a quarter announce a 32 MiB message and send 60 KiB of it, a quarter
  // announce a small one and never finish it, the rest send one byte.
  mesh::quic::EndpointOptions hostile_options;
  hostile_options.seed = seed_of(66);
  hostile_options.bind = "127.0.0.1:0";
  auto hostile = mesh::quic::Endpoint::bind(hostile_options);
  ASSERT_TRUE(hostile.has_value()) << hostile.error();
  std::vector<mesh::quic::Connection> connections;
  for (int i = 0; i < 20; ++i) {
    auto c = (*hostile)->connect(*host_key, candidates, 10s);
    if (c) connections.push_back(*c);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::mutex kept_mutex;
  std::vector<mesh::quic::Stream> kept;   // held open by the peer for as long as the test runs
  std::vector<mesh::quic::Stream> quiet;  // of those, the ones that sent one byte
  std::vector<std::jthread> attackers;
  for (auto& connection : connections) {
    attackers.emplace_back([&, connection]() mutable {
      for (int k = 0; !stop && opened.load() < 500; ++k) {
        auto s = connection.open_bi();
        if (!s) return;
        ++opened;
        const std::string junk = k % 4 == 0   ? frame_prefix(33'554'432) + std::string(60 * 1024, 'x')
                                 : k % 4 == 1 ? frame_prefix(12'000) + std::string(100, 'y')
                                              : std::string(1, 'z');
        (void)s->write(junk, 2s);
        std::lock_guard lock(kept_mutex);
        kept.push_back(*s);
        if (k % 4 >= 2) quiet.push_back(*s);
      }
    });
  }

  // Meanwhile the host holds no more than it did at rest, and the paying buyer is served.
  Usage peak = idle;
  std::atomic<bool> sampling{true};
  std::jthread sampler([&] {
    while (sampling) {
      const Usage now = usage_of(pid);
      peak.threads = std::max(peak.threads, now.threads);
      peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(testing::wait_until([&] { return opened.load() >= 100; }, 60s)) << opened.load();
  auto served = paid_turn(*paying, buyer, host_id, 2);
  // The rest of the 500 come as the host closes the streams that sent no whole first message.
  EXPECT_TRUE(testing::wait_until([&] { return opened.load() >= 500; }, 180s)) << opened.load();
  auto again = paid_turn(*paying, buyer, host_id, 3);
  sampling = false;
  sampler.join();

  ASSERT_TRUE(served.has_value()) << served.error() << read(log_path());
  ASSERT_TRUE(again.has_value()) << again.error();
  const double slowest = std::max(*served, *again);
  RecordProperty("paid_turn_ms", static_cast<int>(slowest * 1000));
  RecordProperty("idle_threads", static_cast<int>(idle.threads));
  RecordProperty("peak_threads", static_cast<int>(peak.threads));
  RecordProperty("idle_rss_kb", static_cast<int>(idle.rss_kb));
  RecordProperty("peak_rss_kb", static_cast<int>(peak.rss_kb));
  std::cout << "[hostile] paid turn " << slowest * 1000 << " ms; threads " << idle.threads << " -> " << peak.threads
            << "; rss " << idle.rss_kb << " -> " << peak.rss_kb << " kB; hostile streams opened " << opened.load()
            << "\n";
  // The goal is 1 s on an idle machine; the bound leaves room for a loaded one.
  EXPECT_LT(slowest, 3.0);
  EXPECT_LE(peak.threads, idle.threads + idle.threads / 10) << "threads at rest " << idle.threads;
  EXPECT_LE(peak.rss_kb, idle.rss_kb + idle.rss_kb / 10) << "memory at rest " << idle.rss_kb << " kB";

  // One node keeps only a few connections at the host, however many it opens.
  std::size_t open_connections = 0;
  for (auto& c : connections)
    if (!c.closed()) ++open_connections;
  EXPECT_LE(open_connections, 8u);
  // A stream whose first message never comes is closed within a few seconds: the peer reads that
  // it was closed, not a time-out.
  mesh::quic::Stream one_byte;
  {
    std::lock_guard lock(kept_mutex);
    ASSERT_FALSE(quiet.empty());
    one_byte = quiet.front();
  }
  auto got = one_byte.read(1024, 20s);
  ASSERT_FALSE(got.has_value()) << "the host answered a peer without a reservation";
  EXPECT_EQ(got.error(), std::string(mesh::quic::closed_stream_text));

  stop = true;
  (*hostile)->close();
  attackers.clear();
}

}  // namespace
}  // namespace velk::app
