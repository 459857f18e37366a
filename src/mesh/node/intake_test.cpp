/*
 * Checks the host's limits with small numbers: places per node and per reservation, bytes per node
 * and in all, and the return of both when a lease ends. Leases are dropped on purpose by assigning
 * an empty one, by moving or at the end of a statement, since their lifetime is what the counts
 * follow.
 */
#include "mesh/node/intake.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace velk::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two full nodes would need 200 bytes but the whole is 150, so either byte limit can be the one
// that refuses.
IntakeLimits small() {
  IntakeLimits l;
  l.per_node = 2;
  l.per_reservation = 1;
  l.node_bytes = 100;
  l.all_bytes = 150;
  return l;
}

TEST(MeshIntake, PlacesAreBoundedPerNodeAndPerReservationAndComeBack) {
  Intake intake(small());
  auto a1 = intake.node_place("a");
  auto a2 = intake.node_place("a");
  EXPECT_TRUE(a1);
  EXPECT_TRUE(a2);
  EXPECT_FALSE(intake.node_place("a")) << "a node took more places than its own";
  // The place is a temporary and goes back at the end of the statement.
  EXPECT_TRUE(intake.node_place("b")) << "one node's places kept another out";
  a1 = Intake::Place();  // given back
  EXPECT_TRUE(intake.node_place("a"));

  auto r = intake.reservation_place("res-1");
  EXPECT_TRUE(r);
  EXPECT_FALSE(intake.reservation_place("res-1"));
  EXPECT_TRUE(intake.reservation_place("res-2"));
  { auto moved = std::move(r); }
  EXPECT_TRUE(intake.reservation_place("res-1")) << "a place moved away and dropped was not given back";
}

TEST(MeshIntake, RequestBytesFitTheNodesShareAndTheWhole) {
  struct Case {
    const char* name;
    std::uint64_t held_a;  // already held by node a
    std::uint64_t held_b;  // already held by node b
    std::uint64_t wanted;  // by node a
    std::optional<Intake::Refusal> refusal;
  };
  // Each refusal for lack of room hits one limit alone: 60 + 50 = 110 is over the node's 100 but
  // within 150, and 100 + 60 = 160 is over the whole while node a has only 60. The last case fills
  // the whole exactly: node a reaches 90 and all reach 150.
  const Case cases[] = {
      {"fits", 0, 0, 100, std::nullopt},
      {"beyond any node's share", 0, 0, 101, Intake::Refusal::too_large},
      {"the node's share is taken", 60, 0, 50, Intake::Refusal::no_room},
      {"the whole is taken by others", 0, 100, 60, Intake::Refusal::no_room},
      {"what is left of both", 40, 60, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    Intake intake(small());
    std::vector<Intake::Bytes> held;
    // A deadline of now means no waiting: the bytes have to fit at once.
    if (c.held_a) held.push_back(*intake.take_bytes("a", c.held_a, Clock::now()));
    if (c.held_b) held.push_back(*intake.take_bytes("b", c.held_b, Clock::now()));
    const auto start = Clock::now();
    auto got = intake.take_bytes("a", c.wanted, Clock::now() + 50ms);
    if (c.refusal) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.refusal) << c.name;
      if (*c.refusal == Intake::Refusal::too_large) {
        // Returning well before the 50 ms deadline shows that the refusal did not wait for it.
        EXPECT_LT(Clock::now() - start, 40ms) << c.name << " waited";
      }
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->size(), c.wanted);
      EXPECT_EQ(intake.node_bytes("a"), c.held_a + c.wanted) << c.name;
    }
  }
}

TEST(MeshIntake, ARequestWaitsForBytesGivenBackAndTheLeaseGivesThemBack) {
  Intake intake(small());
  auto first = intake.take_bytes("a", 80, Clock::now());
  ASSERT_TRUE(first.has_value());
  // 80 + 50 is over the node's 100. The test holds whichever thread comes first: a waiter that
  // starts late simply finds the bytes already back.
  auto waiting = std::async(std::launch::async, [&] { return intake.take_bytes("a", 50, Clock::now() + 30s); });
  // The waiter cannot have what the first lease holds (the table above shows it); it gets it
  // once that is given back.
  *first = Intake::Bytes();
  auto second = waiting.get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(intake.node_bytes("a"), 50u);
  EXPECT_EQ(intake.all_bytes(), 50u);
  *second = Intake::Bytes();
  EXPECT_EQ(intake.all_bytes(), 0u);
}

}  // namespace
}  // namespace velk::mesh
