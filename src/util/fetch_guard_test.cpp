#include "util/fetch_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace velk::util {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct HandClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  FetchGuard::Now now() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void pass(std::chrono::milliseconds d) const { *ms += d.count(); }
};

TEST(FetchGuard, OneInFlightAndABackOffThatDoublesUntilASuccess) {
  HandClock clock;
  FetchGuard guard("test fetch", BackOff{100ms, 350ms}, clock.now());
  std::latch release(1);
  std::atomic<int> started{0};
  ASSERT_TRUE(guard.start([&](std::stop_token) {
    ++started;
    release.wait();
    return false;
  }));
  // While it runs no second one starts.
  EXPECT_TRUE(guard.in_flight());
  EXPECT_FALSE(guard.start([&](std::stop_token) { return ++started, true; }));
  release.count_down();
  ASSERT_TRUE(guard.wait_idle(30s));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(guard.failures(), 1u);

  struct Step {
    std::chrono::milliseconds pass;  // time passing before the attempt
    bool starts;
    bool ok;  // the outcome of the attempt, when it starts
  };
  // 100 ms after the first failure, then 200, then 350 (the ceiling), ... a success ends it.
  const Step steps[] = {{99ms, false, false}, {1ms, true, false},   {199ms, false, false}, {1ms, true, false},
                        {349ms, false, false}, {1ms, true, false},  {350ms, true, true},   {0ms, true, false},
                        {100ms, true, true}};
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    clock.pass(s.pass);
    EXPECT_EQ(guard.may_start(), s.starts);
    EXPECT_EQ(guard.start([ok = s.ok](std::stop_token) { return ok; }), s.starts);
    ASSERT_TRUE(guard.wait_idle(30s));
  }
  EXPECT_EQ(guard.failures(), 0u);
}

TEST(FetchGuard, AForcedFetchWaitsForTheOneInFlightAndAThrowingOneIsAFailure) {
  FetchGuard guard("test fetch", BackOff{1h, 1h});
  std::latch entered(1), release(1);
  std::atomic<int> order{0};
  int background = 0, forced = 0;
  ASSERT_TRUE(guard.start([&](std::stop_token) {
    entered.count_down();
    release.wait();
    background = ++order;
    return true;
  }));
  entered.wait();
  std::thread forcing([&] { EXPECT_TRUE(guard.run_now([&](std::stop_token) { return forced = ++order, true; })); });
  release.count_down();
  forcing.join();
  // The forced fetch ran only after the one in flight had ended.
  EXPECT_EQ(background, 1);
  EXPECT_EQ(forced, 2);
  // An exception is a failure, the guard is free again, and the back-off holds the next start.
  EXPECT_TRUE(guard.start([](std::stop_token) -> bool { throw std::runtime_error("broken answer"); }));
  ASSERT_TRUE(guard.wait_idle(30s));
  EXPECT_EQ(guard.failures(), 1u);
  EXPECT_FALSE(guard.start([](std::stop_token) { return true; }));
  guard.forget_failures();
  EXPECT_TRUE(guard.start([](std::stop_token) { return true; }));
  EXPECT_TRUE(guard.wait_idle(30s));
}

}  // namespace
}  // namespace velk::util
