#include "util/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>

namespace velk::util {
namespace {

using namespace std::chrono_literals;

// Many jobs run on the pool's own threads: none starts a thread of its own.
TEST(WorkerPool, RunsEveryJobOnItsFewLongLivedThreads) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::latch done(200);
  // Declared last, so it goes first: its threads are joined before what the jobs touch is gone.
  WorkerPool pool("test pool", 2, 1000);
  for (int i = 0; i < 200; ++i) {
    while (!pool.try_post([&](std::stop_token) {
      {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      }
      done.count_down();
    }))
      std::this_thread::yield();
  }
  done.wait();
  EXPECT_LE(seen.size(), 2u);
  EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
}

// Whoever posts cannot grow the queue: beyond its bound a post is refused.
TEST(WorkerPool, RefusesJobsBeyondItsQueue) {
  WorkerPool pool("test pool", 1, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> started{false};
  // The job holds its own copy of the gate: the test's copy is gone before the job has left wait().
  ASSERT_TRUE(pool.try_post([&started, gate](std::stop_token) {
    started = true;
    gate.wait();
  }));
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(pool.try_post([](std::stop_token) {}));
  EXPECT_TRUE(pool.try_post([](std::stop_token) {}));
  EXPECT_FALSE(pool.try_post([](std::stop_token) {}));
  EXPECT_EQ(pool.busy(), 1u);
  release.set_value();
}

// Destroying the pool asks a running job to stop and waits for it; a queued one never runs.
TEST(WorkerPool, StopsItsJobsWhenItGoes) {
  std::atomic<bool> stopped{false};
  std::atomic<bool> queued_ran{false};
  {
    WorkerPool pool("test pool", 1, 4);
    std::atomic<bool> started{false};
    ASSERT_TRUE(pool.try_post([&](std::stop_token stop) {
      started = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    }));
    ASSERT_TRUE(pool.try_post([&](std::stop_token) { queued_ran = true; }));
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace velk::util
