// A sharing host in the running program under a flood of connections from fresh keys of the
// test's own, none of which ever shows a reservation: from sixteen source addresses, and from two
// hundred networks (loopback addresses of 127/8 in as many /24s). While the flood goes on, a new
// buyer with a reservation connects at once and its turn is served; the flood holds only a small
// share of the host's connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "process/mesh/mesh_flood.hpp"
#include "process/mesh/mesh_hostile_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::seed_of;

// What a flood did and what the paying buyer saw while it went on.
struct FloodOutcome {
  double connect_s = 0;
  std::expected<double, std::string> turn = std::unexpected(std::string("not run"));
  int made = 0;
  int flooded = 0;
  int after_dial = 0;  // flooding keys that got in from the buyer's dial on, before it showed its reservation
  std::size_t still_open = 0;
};

// `threads` flooding threads (KeyFlood) from `addresses`. Once 400 keys were made, a new buyer
// with a reservation dials from 127.0.0.1 and, once 16 more keys got in from its dial on (or a
// second passed), takes a paid turn.
class MeshFreshKeys : public testing::MeshHostileProgram {
 protected:
  FloodOutcome flood_while_buying(const SharingHost& host, const std::vector<std::string>& addresses, int threads);
};

FloodOutcome MeshFreshKeys::flood_while_buying(const SharingHost& host, const std::vector<std::string>& addresses,
                                               int threads) {
  // Twice the host's bound of unproven connections per network, a quarter of its pool.
  constexpr int kShownAfter = 16;
  FloodOutcome out;
  testing::KeyFlood flood(host.key, host.candidates, addresses, threads);
  if (!testing::wait_until([&] { return flood.made() >= 400; }, 180s)) {
    out.turn = std::unexpected(fmt::format("{} of {} flooding keys connected", flood.connected(), flood.made()));
    return out;
  }

  // A new buyer with a reservation connects while the flood goes on, and is served. The flood
  // brings in only so many more keys from the buyer's dial on (more than its network's bound:
  // however quick a buyer is, a flood can be quicker, and the network's count alone must not push
  // it out), and then no new ones until the host has checked the reservation (its first frame):
  // a test thread that a loaded machine holds back must not let the flood bring in a pool's worth
  // of newer keys, which push out the oldest silent one by design, before the buyer's first
  // message has even gone out. The flood's connections stay open all along.
  mesh::NodeOptions options;
  options.bind = "127.0.0.1:0";
  options.connect_limit = 20s;
  mesh::Mesh buyer(seed_of(5), options);
  const int connected_at = flood.connected();
  flood.pause_after(kShownAfter);
  const auto start = std::chrono::steady_clock::now();
  auto paying = mesh::connect(buyer, host.provider);
  out.connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (paying) {
    // It shows its reservation once those keys got in, and within the host's grace (two seconds)
    // however busy the machine: after one second with fewer keys, where the flood is slower.
    (void)testing::wait_until([&] {
      return flood.connected() >= connected_at + kShownAfter || std::chrono::steady_clock::now() - start >= 1s;
    }, 60s);
    out.after_dial = flood.connected() - connected_at;
    out.turn = paid_turn(*paying, buyer, host.id, 1, [&] { flood.resume(); });
  } else {
    out.turn = std::unexpected(paying.error() + " after " + std::to_string(out.connect_s) + " s");
  }
  flood.resume();
  out.made = flood.made();
  out.flooded = flood.connected();
  out.still_open = flood.still_open();
  return out;
}

TEST_F(MeshFreshKeys, AFloodOfFreshKeysLeavesRoomForANewPayingBuyer) {
  auto host = start_host();
  ASSERT_TRUE(host) << read(log_path());
  // Sixteen addresses of the buyer's own network, more than any bound per network.
  std::vector<std::string> addresses;
  for (int i = 0; i < 16; ++i) addresses.push_back("127.0.0." + std::to_string(2 + i));
  const auto out = flood_while_buying(*host, addresses, 16);

  ASSERT_TRUE(out.turn.has_value()) << out.turn.error() << read(log_path());
  RecordProperty("connect_ms", static_cast<int>(out.connect_s * 1000));
  RecordProperty("paid_turn_ms", static_cast<int>(*out.turn * 1000));
  std::cout << "[fresh keys] connect " << out.connect_s * 1000 << " ms, paid turn " << *out.turn * 1000
            << " ms; flooding keys " << out.flooded << " connected (" << out.after_dial << " from the buyer's dial on), "
            << out.still_open << " still open\n";
  // The goal is 1 s on an idle machine; the bound leaves room for a loaded one.
  EXPECT_LT(out.connect_s, 1.0);
  EXPECT_LT(*out.turn, 3.0);
  EXPECT_LT(out.still_open, 128u) << "keys that never showed a reservation hold most of the host's connections";
}

// Two hundred networks with one address each: no bound per network is ever reached, so only what
// a connection showed (and how long it has had) decides who makes room for a newcomer.
TEST_F(MeshFreshKeys, AFloodFromTwoHundredNetworksLeavesRoomForANewPayingBuyer) {
  auto host = start_host();
  ASSERT_TRUE(host) << read(log_path());
  const auto out = flood_while_buying(*host, testing::two_hundred_networks(), 20);

  std::cout << "[fresh keys, 200 networks] connect " << out.connect_s * 1000 << " ms; flooding keys " << out.made
            << " made, " << out.flooded << " connected (" << out.after_dial << " from the buyer's dial on), "
            << out.still_open << " still open\n";
  ASSERT_TRUE(out.turn.has_value()) << out.turn.error() << read(log_path());
  RecordProperty("connect_ms", static_cast<int>(out.connect_s * 1000));
  RecordProperty("paid_turn_ms", static_cast<int>(*out.turn * 1000));
  EXPECT_LT(out.connect_s, 1.0);
  EXPECT_LT(out.still_open, 128u) << "keys that never showed a reservation hold most of the host's connections";
}

}  // namespace
}  // namespace velk::app
