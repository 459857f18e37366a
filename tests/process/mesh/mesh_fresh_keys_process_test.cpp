// A sharing host in the running program under a flood of connections from fresh keys of the
// test's own, from sixteen source addresses, none of which ever shows a reservation. While the
// flood goes on, a new buyer with a reservation connects at once and its turn is served; the flood
// holds only a small share of the host's connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <thread>

#include "process/mesh/mesh_hostile_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::seed_of;

class MeshFreshKeys : public testing::MeshHostileProgram {};

// One flooding key: an endpoint of its own (its key made from the number) and its connection, if
// it got one.
struct FloodKey {
  std::shared_ptr<mesh::quic::Endpoint> endpoint;
  std::optional<mesh::quic::Connection> connection;
};

std::optional<FloodKey> flood_key(int address, int n, const mesh::quic::NodeKey& host,
                                  const std::vector<mesh::quic::SocketAddress>& candidates) {
  mesh::quic::EndpointOptions options;
  options.seed = seed_of(0);
  options.seed[0] = static_cast<std::uint8_t>(address);
  options.seed[1] = static_cast<std::uint8_t>(n);
  options.seed[2] = static_cast<std::uint8_t>(n >> 8);
  options.seed[3] = 0xF1;
  options.bind = "127.0.0." + std::to_string(address) + ":0";
  auto endpoint = mesh::quic::Endpoint::bind(options);
  if (!endpoint) return std::nullopt;
  FloodKey key{*endpoint, std::nullopt};
  if (auto c = (*endpoint)->connect(host, candidates, 3s)) key.connection = *c;
  return key;
}

TEST_F(MeshFreshKeys, AFloodOfFreshKeysLeavesRoomForANewPayingBuyer) {
  auto host = start_host();
  ASSERT_TRUE(host) << read(log_path());

  // Sixteen addresses, each making fresh keys one after the other and keeping the newest 24
  // connected: more than the host has room for, from more addresses than any bound per address.
  constexpr int kAddresses = 16;
  constexpr std::size_t kKeptPerAddress = 24;
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::atomic<int> made{0};
  std::mutex kept_mutex;
  std::vector<std::deque<FloodKey>> kept(kAddresses);
  std::vector<std::jthread> flood;
  for (int i = 0; i < kAddresses; ++i) {
    flood.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        auto key = flood_key(2 + i, n, host->key, host->candidates);
        ++made;
        // Only a key that got in takes the place of an older one: the flood never lets go of a
        // connection the host gave it.
        if (!key || !key->connection) continue;
        ++connected;
        std::deque<FloodKey> dropped;
        std::lock_guard lock(kept_mutex);
        kept[i].push_back(std::move(*key));
        while (kept[i].size() > kKeptPerAddress) {
          dropped.push_back(std::move(kept[i].front()));
          kept[i].pop_front();
        }
      }
    });
  }
  const testing::OnExit end_flood([&] { stop = true; });
  ASSERT_TRUE(testing::wait_until([&] { return made.load() >= 400; }, 180s))
      << connected.load() << " of " << made.load() << " flooding keys connected";

  // A new buyer with a reservation connects while the flood goes on, and is served.
  mesh::NodeOptions options;
  options.bind = "127.0.0.1:0";
  options.connect_limit = 20s;
  mesh::Mesh buyer(seed_of(5), options);
  const auto start = Clock::now();
  auto paying = mesh::connect(buyer, host->provider);
  const double connect_s = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(paying.has_value()) << paying.error() << " after " << connect_s << " s";
  auto turn = paid_turn(*paying, buyer, host->id, 1);
  const int flooded = connected.load();
  std::size_t still_open = 0;
  {
    std::lock_guard lock(kept_mutex);
    for (const auto& list : kept)
      for (const auto& key : list)
        if (key.connection && !key.connection->closed()) ++still_open;
  }
  stop = true;
  flood.clear();

  ASSERT_TRUE(turn.has_value()) << turn.error() << read(log_path());
  RecordProperty("connect_ms", static_cast<int>(connect_s * 1000));
  RecordProperty("paid_turn_ms", static_cast<int>(*turn * 1000));
  std::cout << "[fresh keys] connect " << connect_s * 1000 << " ms, paid turn " << *turn * 1000 << " ms; flooding keys "
            << flooded << " connected, " << still_open << " still open\n";
  // The goal is 1 s on an idle machine; the bound leaves room for a loaded one.
  EXPECT_LT(connect_s, 3.0);
  EXPECT_LT(*turn, 3.0);
  EXPECT_LT(still_open, 128u) << "keys that never showed a reservation hold most of the host's connections";
}

}  // namespace
}  // namespace velk::app
