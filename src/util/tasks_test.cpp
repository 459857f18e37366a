#include "util/tasks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/service_thread.hpp"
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
  EXPECT_NE(out.find("[VELK][TASK] odd: unbekannte Ausnahme\n"), std::string::npos) << out;
}

// A thread whose task ended takes the next task, rather than a new thread starting for it.
TEST(Tasks, AnEndedTasksThreadTakesTheNextTask) {
  ASSERT_TRUE(velk::util::wait_all(5s));
  std::atomic<pid_t> first{0}, second{0};
  velk::util::spawn_task("first", [&](std::stop_token) { first = ::gettid(); });
  ASSERT_TRUE(velk::util::wait_all(5s));
  velk::util::spawn_task("second", [&](std::stop_token) { second = ::gettid(); });
  ASSERT_TRUE(velk::util::wait_all(5s));
  EXPECT_NE(first.load(), 0);
  EXPECT_EQ(first.load(), second.load());
}

// What a task's work holds ends with the task, before it counts as ended, and may itself start
// (or stop) tasks: it must not end under the tasks' own lock.
TEST(Tasks, WhatATaskHeldEndsWithItAndMayStartATask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct StartsOnEnd {
          std::atomic<bool>* ran;
          ~StartsOnEnd() {
            velk::util::request_stop_all();
            velk::util::spawn_task("after", [ran = ran](std::stop_token) { *ran = true; });
          }
        };
        static std::atomic<bool> ran{false};
        auto held = std::make_shared<StartsOnEnd>(&ran);
        velk::util::spawn_task("holder", [held](std::stop_token) {});
        held.reset();
        // A deadlock would hold the lock for good: the verdict comes from a thread of its own.
        std::thread([] {
          const bool ended = velk::util::wait_all(20s);
          std::_Exit(ended && ran ? 0 : 2);
        }).detach();
        std::this_thread::sleep_for(30s);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

struct Mark {
  std::string text;
};
struct Other {
  int n = 0;
};

// What a started thread sees: its Mark ("" for none), its Other (0 for none) and whether it has an
// alternate signal stack.
struct Seen {
  std::string mark;
  int other = 0;
  bool alt_stack = false;
};
Seen look() {
  stack_t current{};
  bool alt = ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
  const Mark* m = velk::util::carried<Mark>();
  const Other* o = velk::util::carried<Other>();
  return {m ? m->text : std::string(), o ? o->n : 0, alt};
}

// Each way of starting work: `begin` starts a thread that waits for `hold`, then looks; the
// function it answers waits for what the thread saw.
using Finish = std::function<Seen()>;
struct Start {
  const char* name;
  std::function<Finish(std::shared_ptr<std::latch> hold)> begin;
};
std::vector<Start> starts() {
  return {
      {"spawn_task",
       [](std::shared_ptr<std::latch> hold) -> Finish {
         auto seen = std::make_shared<std::promise<Seen>>();
         std::shared_future<Seen> result = seen->get_future().share();
         velk::util::spawn_task("look", [seen, hold](std::stop_token) {
           hold->wait();
           seen->set_value(look());
         });
         return [result] { return result.get(); };
       }},
      {"run_blocking",
       [](std::shared_ptr<std::latch> hold) -> Finish {
         std::shared_future<Seen> result = velk::util::run_blocking("look", [hold] {
                                             hold->wait();
                                             return look();
                                           }).share();
         return [result] { return result.get(); };
       }},
      {"start_thread",
       [](std::shared_ptr<std::latch> hold) -> Finish {
         auto seen = std::make_shared<Seen>();
         auto thread = std::make_shared<std::jthread>(velk::util::start_thread("look", [seen, hold] {
           hold->wait();
           *seen = look();
         }));
         return [thread, seen] {
           thread->join();
           return *seen;
         };
       }},
  };
}

TEST(CarriedValues, EveryStartHandsTheStartersValuesOnWithAnAlternateStack) {
  for (const auto& start : starts()) {
    // Started inside the scopes; the scopes end before the thread looks: the values stay with it.
    auto hold = std::make_shared<std::latch>(1);
    Finish inside;
    {
      velk::util::CarryScope<Other> other(Other{7});
      velk::util::CarryScope<Mark> outer(Mark{"outer"});
      velk::util::CarryScope<Mark> inner(Mark{"private"});
      inside = start.begin(hold);
    }
    hold->count_down();
    Seen s = inside();
    EXPECT_EQ(s.mark, "private") << start.name;
    EXPECT_EQ(s.other, 7) << start.name;
    EXPECT_TRUE(s.alt_stack) << start.name;

    // Outside every scope nothing travels.
    Seen none = start.begin(std::make_shared<std::latch>(0))();
    EXPECT_EQ(none.mark, "") << start.name;
    EXPECT_EQ(none.other, 0) << start.name;
    EXPECT_TRUE(none.alt_stack) << start.name;
  }
  EXPECT_TRUE(velk::util::wait_all(5s));
}

TEST(CarriedValues, AServiceThreadGetsAnAlternateStackButNoneOfItsStartersValues) {
  // A reader started while a private task runs must not keep, or mark its own work with, that
  // task's values for the rest of its life.
  Seen seen;
  {
    velk::util::CarryScope<Mark> mark(Mark{"private"});
    velk::util::CarryScope<Other> other(Other{5});
    velk::util::start_service_thread("reader", [&seen] { seen = look(); }).join();
  }
  EXPECT_EQ(seen.mark, "");
  EXPECT_EQ(seen.other, 0);
  EXPECT_TRUE(seen.alt_stack);
  const std::string out = velk::util::testing::capture_stderr(
      [] { velk::util::start_service_thread("listener", [] { throw std::runtime_error("socket gone"); }).join(); });
  EXPECT_NE(out.find("[VELK][TASK] listener: socket gone\n"), std::string::npos) << out;
}

TEST(CarriedValues, ScopesNestAndEndInOrder) {
  EXPECT_EQ(velk::util::carried<Mark>(), nullptr);
  {
    velk::util::CarryScope<Mark> outer(Mark{"outer"});
    velk::util::CarryScope<Other> other(Other{3});
    {
      velk::util::CarryScope<Mark> inner(Mark{"inner"});
      EXPECT_EQ(velk::util::carried<Mark>()->text, "inner");
      EXPECT_EQ(velk::util::carried<Other>()->n, 3) << "a value of another type stays";
    }
    EXPECT_EQ(velk::util::carried<Mark>()->text, "outer");
    // What a started thread sets for itself never reaches its starter.
    velk::util::start_thread("own scope", [] { velk::util::CarryScope<Mark> own(Mark{"own"}); }).join();
    EXPECT_EQ(velk::util::carried<Mark>()->text, "outer");
  }
  EXPECT_EQ(velk::util::carried<Mark>(), nullptr);
  EXPECT_EQ(velk::util::carried<Other>(), nullptr);
}

TEST(CarriedValues, AStartedThreadsExceptionIsLoggedWithItsName) {
  const std::string out = velk::util::testing::capture_stderr(
      [] { velk::util::start_thread("streamer", [] { throw std::runtime_error("pipe gone"); }).join(); });
  EXPECT_NE(out.find("[VELK][TASK] streamer: pipe gone\n"), std::string::npos) << out;
}

}  // namespace
