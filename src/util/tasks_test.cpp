#include "util/tasks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>
#include <stdexcept>

#include "util/test_tempdir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Tasks, RunBlockingReturnsValueAndException) {
  auto value = velk::util::run_blocking("sum", [] { return 40 + 2; });
  EXPECT_EQ(value.get(), 42);
  auto failing = velk::util::run_blocking("fails", []() -> int { throw std::runtime_error("kaputt"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_TRUE(velk::util::wait_all(5s));
}

TEST(Tasks, LongTasksDoNotStarveOthers) {
  // More blocked tasks than a fixed pool would have threads; a later task still runs.
  constexpr int kBlocked = 32;
  std::latch all_started(kBlocked);
  std::latch release(1);
  for (int i = 0; i < kBlocked; ++i) {
    velk::util::spawn_task("blocked", [&](std::stop_token) {
      all_started.count_down();
      release.wait();
    });
  }
  all_started.wait();
  auto quick = velk::util::run_blocking("quick", [] { return 7; });
  EXPECT_EQ(quick.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(quick.get(), 7);
  EXPECT_FALSE(velk::util::wait_all(0ms)) << "the blocked tasks still run";
  release.count_down();
  EXPECT_TRUE(velk::util::wait_all(5s));
}

TEST(Tasks, StopAllFiresStopTokens) {
  std::atomic<int> stopped{0};
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    velk::util::spawn_task("waiter", [&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      started.count_down();
      std::unique_lock lock(m);
      if (cv.wait(lock, stop, [] { return false; }) == false && stop.stop_requested()) ++stopped;
    });
  }
  started.wait();
  velk::util::request_stop_all();
  EXPECT_TRUE(velk::util::wait_all(5s));
  EXPECT_EQ(stopped.load(), 3);
}

TEST(Tasks, ExceptionIsLoggedWithTaskName) {
  bool ended = false;
  const std::string out = velk::util::testing::capture_stderr([&] {
    velk::util::spawn_task("indexer", [](std::stop_token) { throw std::runtime_error("disk gone"); });
    velk::util::spawn_task("odd", [](std::stop_token) { throw 5; });
    ended = velk::util::wait_all(5s);
  });
  EXPECT_TRUE(ended);
  EXPECT_NE(out.find("[VELK][TASK] indexer: disk gone\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[VELK][TASK] odd: unknown exception\n"), std::string::npos) << out;
}

}  // namespace
