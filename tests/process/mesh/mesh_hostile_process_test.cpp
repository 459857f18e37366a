// A sharing host in the running program under a peer of the test's own that has no reservation:
// with several keys from several addresses it opens many connections and hundreds of streams and
// sends unfinished, oversized messages. The host spends nothing on it (no thread per connection
// or stream, no buffer for a message it has no use for), holds only a few connections of each
// key, closes its streams, and a paying buyer's turn is served meanwhile as fast as ever.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "process/mesh/mesh_hostile_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::frame_prefix;
using testing::seed_of;
using testing::Usage;

class MeshHostileProcess : public testing::MeshHostileProgram {};

TEST_F(MeshHostileProcess, APeerWithoutReservationGetsNothingWhileAPayingBuyerIsServed) {
  auto host = start_host();
  ASSERT_TRUE(host) << read(log_path());
  const pid_t pid = host->pid;
  const std::string& host_id = host->id;
  const mesh::Provider& provider = host->provider;
  const auto host_key = std::optional<mesh::quic::NodeKey>(host->key);
  const auto& candidates = host->candidates;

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
  const Usage idle = at_rest(pid);

  // The hostile peer: twelve keys of its own from six addresses, never registered, no
  // reservation; each holds two connections, connects again whenever the host hangs up, and tries
  // 500 times in all to connect or open a stream: of the streams it gets, a quarter announce a
  // 32 MiB message and send 60 KiB of it, a quarter announce a small one and never finish it, the
  // rest send one byte. The host decides how many of the tries get anywhere; the test counts the
  // tries, and asks that the paying buyer is served meanwhile.
  std::vector<std::shared_ptr<mesh::quic::Endpoint>> keys;
  for (int i = 0; i < 12; ++i) {
    mesh::quic::EndpointOptions hostile_options;
    hostile_options.seed = seed_of(static_cast<std::uint8_t>(66 + i));
    hostile_options.bind = "127.0.0." + std::to_string(2 + i % 6) + ":0";
    auto hostile = mesh::quic::Endpoint::bind(hostile_options);
    ASSERT_TRUE(hostile.has_value()) << hostile.error();
    keys.push_back(*hostile);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  std::atomic<int> opened{0};
  std::mutex kept_mutex;
  std::vector<mesh::quic::Stream> kept;  // held open by the peer for as long as the test runs
  std::vector<std::jthread> attackers;
  for (const auto& key : keys) {
    for (int line = 0; line < 2; ++line) {
      attackers.emplace_back([&, key] {
        std::optional<mesh::quic::Connection> connection;
        for (int k = 0; !stop && attempts.load() < 500; ++k) {
          ++attempts;
          if (!connection || connection->closed()) {
            connection.reset();
            if (auto c = key->connect(*host_key, candidates, 10s)) connection = *c;
            continue;
          }
          auto s = connection->open_bi();
          if (!s) continue;
          ++opened;
          const std::string junk = k % 4 == 0   ? frame_prefix(33'554'432) + std::string(60 * 1024, 'x')
                                   : k % 4 == 1 ? frame_prefix(12'000) + std::string(100, 'y')
                                                : std::string(1, 'z');
          (void)s->write(junk, 2s);
          std::lock_guard lock(kept_mutex);
          kept.push_back(*s);
        }
      });
    }
  }
  const testing::OnExit end_attack([&] {
    stop = true;
    for (auto& key : keys) key->close();
  });

  // Meanwhile the host holds no more than it did at rest, and the paying buyer is served.
  testing::UsagePeak sampler(pid, idle);
  ASSERT_TRUE(testing::wait_until([&] { return attempts.load() >= 100; }, 60s)) << attempts.load();
  auto served = paid_turn(*paying, buyer, host_id, 2);
  EXPECT_TRUE(testing::wait_until([&] { return attempts.load() >= 500; }, 180s)) << attempts.load();
  auto again = paid_turn(*paying, buyer, host_id, 3);
  const Usage peak = sampler.stop();

  ASSERT_TRUE(served.has_value()) << served.error() << read(log_path());
  ASSERT_TRUE(again.has_value()) << again.error();
  const double slowest = std::max(*served, *again);
  RecordProperty("paid_turn_ms", static_cast<int>(slowest * 1000));
  RecordProperty("idle_threads", static_cast<int>(idle.threads));
  RecordProperty("peak_threads", static_cast<int>(peak.threads));
  RecordProperty("idle_rss_kb", static_cast<int>(idle.rss_kb));
  RecordProperty("peak_rss_kb", static_cast<int>(peak.rss_kb));
  std::cout << "[hostile] paid turn " << slowest * 1000 << " ms; threads " << idle.threads << " -> " << peak.threads
            << "; rss " << idle.rss_kb << " -> " << peak.rss_kb << " kB; hostile tries " << attempts.load()
            << ", streams opened " << opened.load() << "\n";
  // The goal is 1 s on an idle machine; the bound leaves room for a loaded one.
  EXPECT_LT(slowest, 3.0);
  EXPECT_LE(peak.threads, idle.threads + idle.threads / 10) << "threads at rest " << idle.threads;
  EXPECT_LE(peak.rss_kb, idle.rss_kb + idle.rss_kb / 10) << "memory at rest " << idle.rss_kb << " kB";

  stop = true;
  attackers.clear();

  // Two more keys of the peer. One node keeps two connections at the host, however many it opens.
  auto key_of = [](std::uint8_t fill) {
    mesh::quic::EndpointOptions o;
    o.seed = seed_of(fill);
    o.bind = "127.0.0.9:0";
    return mesh::quic::Endpoint::bind(o);
  };
  auto many = key_of(90), quiet = key_of(91);
  ASSERT_TRUE(many.has_value() && quiet.has_value());
  std::vector<mesh::quic::Connection> of_one_node;
  for (int i = 0; i < 4; ++i)
    if (auto c = (*many)->connect(*host_key, candidates, 10s)) of_one_node.push_back(*c);
  EXPECT_TRUE(testing::wait_until([&] {
    return std::count_if(of_one_node.begin(), of_one_node.end(), [](auto& c) { return !c.closed(); }) <= 2;
  })) << "one node kept more than two connections";
  // A stream whose first message never comes is closed within a few seconds: the peer reads that
  // it was closed, not a time-out.
  auto quiet_connection = (*quiet)->connect(*host_key, candidates, 10s);
  ASSERT_TRUE(quiet_connection.has_value()) << quiet_connection.error();
  auto one_byte = quiet_connection->open_bi();
  ASSERT_TRUE(one_byte.has_value());
  ASSERT_TRUE(one_byte->write("z").has_value());
  auto got = one_byte->read(1024, 20s);
  ASSERT_FALSE(got.has_value()) << "the host answered a peer without a reservation";
  EXPECT_EQ(got.error(), std::string(mesh::quic::closed_stream_text));
}

}  // namespace
}  // namespace velk::app
