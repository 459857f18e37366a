/*
 * Drives the scheduler and the runner against a real store in a temporary directory, with time
 * moved by hand. The scheduler, the store and the scripted agent task share one clock, so a test
 * saves a heartbeat, advances the clock, calls tick and then reads the collected events and the
 * stored record. Nothing waits in real time, and the tests call tick directly instead of the loop.
 * The runner tests add an in-memory chat map and a task that succeeds or fails on request, then
 * check the chat turn, the request and the history that one run leaves behind.
 */
#include "heartbeats/scheduler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "heartbeats/runner.hpp"
#include "heartbeats/store.hpp"
#include "i18n/i18n.hpp"
#include "util/time_zone.hpp"

namespace velk::heartbeats {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::int64_t kMinute = 60'000;

// A clock the test moves by hand: wall time and monotonic time advance together.
struct HandClock {
  std::int64_t wall = 1'774'692'000'000;  // 2026-03-28 10:00 UTC
  std::int64_t steady = 5'000;
  // Tests that need the two clocks to disagree change wall or steady directly instead.
  void advance(std::int64_t ms) {
    wall += ms;
    steady += ms;
  }
  // The returned functions point at this object, so it must stay in place and outlive every
  // scheduler that uses them.
  Clock clock() {
    Clock c;
    c.now_ms = [this] { return wall; };
    c.steady_ms = [this] { return steady; };
    c.sleep = [](std::chrono::milliseconds, std::stop_token stop) { return !stop.stop_requested(); };
    return c;
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    // The process id and the test name keep tests that run side by side from sharing one list
    // file.
    dir_ = fs::temp_directory_path() / ("velk-hb-sched-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    StoreOptions o;
    // The store reads the same wall clock as the scheduler, so the next runs it computes can be
    // reached exactly by advancing the clock.
    o.now_ms = [this] { return clock_.wall; };
    o.zone = util::find_zone("Europe/Berlin");
    store_ = std::make_shared<Store>(dir_ / "heartbeats.json", std::move(o));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the stored record rather than the one passed in, because the tests need the id and
  // next run it has after saving.
  Heartbeat add(const std::string& name, std::uint32_t minutes) {
    Heartbeat h;
    h.name = name;
    h.prompt = "Task " + name;
    h.schedule = Schedule::interval(minutes);
    return *store_->save(h);
  }

  // The functions read the fixture's members on each call, so a test can change busy_ or cloud_
  // after building a scheduler. on_due stays empty, so a due heartbeat is only announced, and the
  // repeat guard keeps its default of 60 seconds.
  SchedulerEnv env() {
    SchedulerEnv e;
    e.store = store_;
    e.clock = clock_.clock();
    e.agent_busy = [this] { return busy_; };
    e.cloud = [this] { return cloud_; };
    e.emit = [this](const json& payload) { events_.push_back(payload); };
    return e;
  }

  fs::path dir_;
  HandClock clock_;
  std::shared_ptr<Store> store_;
  bool busy_ = false;
  std::optional<CloudStatus> cloud_;
  std::vector<json> events_;
};

TEST_F(SchedulerTest, AnnouncesADueHeartbeatWithItsRecord) {
  auto h = add("News", 1);
  Scheduler s(env());
  // The next run is still a minute away. At exactly that instant, below, the heartbeat already
  // counts as due.
  EXPECT_FALSE(s.tick());
  clock_.advance(kMinute);  // exactly at the next run
  auto due = s.tick();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->id, h.id);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["kind"], "due");
  EXPECT_EQ(events_[0]["heartbeat"]["id"], h.id);
  EXPECT_EQ(events_[0]["heartbeat"]["next_run"], *h.next_run);
}

TEST_F(SchedulerTest, TheSameHeartbeatAtMostOnceAMinuteUntilItsStartIsReported) {
  auto h = add("News", 1);
  clock_.advance(kMinute);
  Scheduler s(env());
  ASSERT_TRUE(s.tick());
  // No start is reported here, so the heartbeat stays due and only the repeat guard holds it back,
  // at 10 to 50 seconds after the announcement.
  for (int i = 0; i < 5; ++i) {
    clock_.advance(10'000);
    EXPECT_FALSE(s.tick()) << i;
  }
  clock_.advance(10'000);  // 60 s after the announcement
  // 60,000 ms have passed and the guard refuses only less than that, so the heartbeat is announced
  // again.
  EXPECT_TRUE(s.tick());
  // A monotonic clock that reads earlier than the remembered moment does not announce.
  clock_.steady -= 120'000;
  // The difference is now -120,000 ms; the scheduler refuses a negative one explicitly.
  EXPECT_FALSE(s.tick());
  EXPECT_EQ(events_.size(), 2u);
  (void)h;
}

TEST_F(SchedulerTest, AMissedRunAfterSleepRunsOnceNotOncePerSlot) {
  auto h = add("News", 10);
  Scheduler s(env());
  clock_.advance(5 * 60 * kMinute);  // the computer slept five hours: thirty slots missed
  auto due = s.tick();
  ASSERT_TRUE(due);
  // Reporting the start moves the next run to ten minutes from now. Without it the heartbeat would
  // stay due and be announced again below.
  ASSERT_TRUE(store_->started(h.id));  // the run starts
  int announced = 1;
  // Twelve ticks of ten seconds reach past the 60-second guard, so the guard alone could not keep
  // the count at one.
  for (int i = 0; i < 12; ++i) {  // the next two minutes, tick by tick
    clock_.advance(10'000);
    if (s.tick()) ++announced;
  }
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(store_->list().front().runs, 1u);
  // Two minutes have passed since the start, so subtracting them gives the start, and the next run
  // is ten minutes after it, not on one of the missed slots.
  EXPECT_EQ(store_->list().front().next_run, clock_.wall - 2 * kMinute + 10 * kMinute);
}

TEST_F(SchedulerTest, AClockSetBackCountsIntervalsAgainFromNow) {
  auto every10 = add("Ten", 10);
  auto every60 = add("Hourly", 60);
  Heartbeat weekly;
  weekly.name = "Weekly";
  weekly.prompt = "Task weekly";
  weekly.schedule = Schedule::weekly({0, 1, 2, 3, 4, 5, 6}, "23:00");
  weekly = *store_->save(weekly);
  const auto weekly_next = weekly.next_run;
  Scheduler s(env());
  // Only the wall clock jumps; the monotonic clock goes on by one tick, as it would on a real
  // computer.
  clock_.wall -= 5 * 60 * kMinute;  // the clock goes back five hours; real time goes on
  clock_.steady += 10'000;
  // Nothing is due, yet this tick matters: it calls follow_clock before it looks for due
  // heartbeats, and that pulls both intervals back.
  EXPECT_FALSE(s.tick());
  std::map<std::string, std::optional<std::int64_t>> next;
  for (const auto& h : store_->list()) next[h.id] = h.next_run;
  EXPECT_EQ(next[every10.id], clock_.wall + 10 * kMinute);
  EXPECT_EQ(next[every60.id], clock_.wall + 60 * kMinute);
  EXPECT_EQ(next[weekly.id], weekly_next) << "a time of day stays where it is";
  clock_.advance(10 * kMinute);  // not five hours and ten minutes
  auto due = s.tick();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->id, every10.id);
  // A clock that did not move back changes nothing.
  const std::string before = [&] {
    std::ifstream in(dir_ / "heartbeats.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Zero means that no heartbeat was moved, and the comparison below shows that the file's content
  // stayed the same.
  EXPECT_EQ(store_->follow_clock(clock_.wall), 0u);
  std::ifstream after(dir_ / "heartbeats.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), before);
}

TEST_F(SchedulerTest, EarlierNextRunFirstThenTheOther) {
  auto a = add("A", 5);
  auto b = add("B", 3);
  clock_.advance(10 * kMinute);
  Scheduler s(env());
  // Both are due after ten minutes, but B's time came at minute 3 and A's at minute 5, so B goes
  // first although A was saved first.
  EXPECT_EQ(s.tick()->id, b.id);
  ASSERT_TRUE(store_->started(b.id));
  clock_.advance(10'000);
  // Only ten seconds after B, yet A passes: the repeat guard compares ids and holds back only the
  // heartbeat announced last.
  EXPECT_EQ(s.tick()->id, a.id);
}

TEST_F(SchedulerTest, NothingWhileTheAgentIsBusyOrTheCloudRuleHolds) {
  add("News", 1);
  clock_.advance(kMinute);
  busy_ = true;
  // Each check builds a new scheduler, so no remembered announcement can hide a result behind the
  // repeat guard.
  EXPECT_FALSE(Scheduler(env()).tick());
  busy_ = false;
  // The status fields are signed in, link on, leading device and plan. Only the first row meets
  // all conditions of the hold; each other row changes one of them and is announced.
  struct Case {
    CloudStatus status;
    bool announces;
  } cases[] = {
      {{true, true, false, "pro"}, false},
      {{true, true, false, "free"}, true},
      {{false, true, false, "pro"}, true},
      {{true, false, false, "pro"}, true},
      {{true, true, true, "pro"}, true},
  };
  for (const auto& c : cases) {
    cloud_ = c.status;
    EXPECT_EQ(Scheduler(env()).tick().has_value(), c.announces)
        << c.status.logged_in << c.status.enabled << c.status.leader << c.status.plan;
  }
}

// The runner with a scripted agent task and an in-memory chat store.
class RunnerTest : public SchedulerTest {
 protected:
  // Leaves spawn unset, and the tests read the results as soon as offer or tick returns. The
  // functions use the fixture's members, so fail_start_ also takes effect after the runner is
  // built.
  RunnerEnv runner_env() {
    RunnerEnv e;
    e.store = store_;
    e.chats.load = [this](std::string_view id) -> std::optional<json> {
      auto it = chats_.find(std::string(id));
      if (it == chats_.end()) return std::nullopt;
      return it->second;
    };
    e.chats.update = [this](std::string_view id, const ChatAccess::Change& change) -> std::expected<void, std::string> {
      auto it = chats_.find(std::string(id));
      // A chat that does not exist yet reaches the change as none; what the change returns
      // replaces the stored chat as a whole.
      chats_[std::string(id)] = change(it == chats_.end() ? std::nullopt : std::optional<json>(it->second));
      return {};
    };
    e.run_task = [this](const TaskRequest& r, std::stop_token) -> std::expected<TaskOutcome, std::string> {
      requests_.push_back(r);
      // Each task takes 30 seconds of hand-moved time, so a run's start and end are different
      // instants and a test can tell which one was recorded.
      clock_.advance(30'000);
      if (fail_start_) return std::unexpected(std::string("The agent is busy."));
      TaskOutcome o;
      o.status = "completed";
      o.answer = "Answer " + std::to_string(requests_.size());
      o.cost_usd = 0.02;
      return o;
    };
    return e;
  }

  std::map<std::string, json> chats_;
  std::vector<TaskRequest> requests_;
  bool fail_start_ = false;
};

TEST_F(RunnerTest, ADueHeartbeatRunsWritesItsChatAndGetsItsNextRun) {
  Heartbeat h;
  h.name = "Digest";
  h.prompt = "Summarise the day.";
  h.schedule = Schedule::interval(60);
  h.model = "1:m";
  h.notify = "brief";
  h = *store_->save(h);
  Runner runner(runner_env());
  auto e = env();
  // Joins the two parts: tick hands the due record straight to the runner. The runner is captured
  // by reference and has to outlive the scheduler.
  e.on_due = [&](const Heartbeat& due) { runner.offer(due); };
  Scheduler s(e);
  clock_.advance(3 * 60 * kMinute);
  // Taken before the tick, because the task moves the clock on. The last run and the next run
  // below are counted from this start, not from the end 30 seconds later.
  const std::int64_t start = clock_.wall;
  ASSERT_TRUE(s.tick());

  const std::string chat = "hb-" + h.id;
  ASSERT_EQ(chats_.count(chat), 1u);
  EXPECT_EQ(chats_[chat]["title"], "Digest");
  EXPECT_EQ(chats_[chat]["heartbeat"], h.id);
  ASSERT_EQ(chats_[chat]["turns"].size(), 1u);
  EXPECT_EQ(chats_[chat]["turns"][0]["prompt"], "Summarise the day.");
  EXPECT_EQ(chats_[chat]["turns"][0]["answer"], "Answer 1");
  EXPECT_EQ(chats_[chat]["turns"][0]["done"], true);
  ASSERT_EQ(requests_.size(), 1u);
  // Model and notify differ from their defaults, so the agent gets the marker line, while the chat
  // turn above keeps the plain prompt.
  EXPECT_EQ(requests_[0].prompt, "[velk:run model=1:m;effort=;notify=brief]\nSummarise the day.");
  EXPECT_EQ(requests_[0].chat, chat);

  auto stored = store_->list().front();
  EXPECT_EQ(stored.runs, 1u);
  EXPECT_EQ(stored.last_run, start);
  EXPECT_EQ(stored.next_run, start + 60 * kMinute);
  ASSERT_EQ(stored.history.size(), 1u);
  EXPECT_EQ(stored.history[0].status, "completed");
  EXPECT_EQ(stored.history[0].cost_usd, 0.02);

  // The next run hands the last answered turns along as history.
  clock_.advance(60 * kMinute);
  // The first run started an hour and 30 seconds ago, so the next one is due and the repeat guard
  // has long passed.
  ASSERT_TRUE(s.tick());
  ASSERT_EQ(requests_.size(), 2u);
  ASSERT_EQ(requests_[1].history.size(), 1u);
  EXPECT_EQ(requests_[1].history[0], (PastTurn{"Summarise the day.", "Answer 1"}));
  // Each run's turn has an id of its own: the sync's chat merge folds turns by id and keeps every
  // turn without one, so a chat changed on two devices would list its shared turns twice.
  const auto& turns = chats_[chat]["turns"];
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& t : turns) ASSERT_TRUE(t.contains("id") && t["id"].is_string() && !t["id"].get<std::string>().empty()) << t;
  EXPECT_NE(turns[0]["id"], turns[1]["id"]);
}

TEST_F(RunnerTest, ARunStillGoingIsNotStartedTwice) {
  auto h = add("Slow", 1);
  auto e = runner_env();
  std::vector<std::function<void(std::stop_token)>> pending;
  // Keeps the work instead of running it, which leaves the run in progress until the test calls
  // it.
  e.spawn = [&](std::function<void(std::stop_token)> work) { pending.push_back(std::move(work)); };
  Runner runner(e);
  EXPECT_TRUE(runner.offer(h));
  EXPECT_EQ(runner.running(), h.id);
  EXPECT_FALSE(runner.offer(h));
  // Another heartbeat is refused as well: the runner takes one run at a time, whichever heartbeat
  // it belongs to.
  EXPECT_FALSE(runner.offer(add("Other", 1)));
  ASSERT_EQ(pending.size(), 1u);
  // Finishing the kept work frees the runner, so the same heartbeat can be offered again below.
  pending[0](std::stop_token());
  EXPECT_FALSE(runner.running());
  EXPECT_TRUE(runner.offer(h));
}

TEST_F(RunnerTest, AFailedStartMarksTheTurnAndRecordsNoOutcome) {
  auto h = add("News", 1);
  fail_start_ = true;
  Runner runner(runner_env());
  // True means that the run was taken, not that it went well; the failure shows in the chat turn.
  ASSERT_TRUE(runner.offer(h));
  auto turn = chats_["hb-" + h.id]["turns"][0];
  EXPECT_EQ(turn["error"], "The agent is busy.");
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_TRUE(store_->list().front().history.empty());
  // The busy agent also keeps the runner from taking a run at all.
  auto e = runner_env();
  e.agent_busy = [] { return true; };
  EXPECT_FALSE(Runner(e).offer(h));
}

TEST(TaskText, MarkerOnlyWhenNeeded) {
  Heartbeat h;
  h.prompt = "P";
  struct Case {
    const char* model;
    const char* effort;
    const char* notify;
    const char* expected;
  } cases[] = {
      {"", "", "chat", "P"},
      {"", "", "brief", "[velk:run model=;effort=;notify=brief]\nP"},
      {"", "high", "important", "[velk:run model=;effort=high;notify=important]\nP"},
      {"1:x", "", "chat", "[velk:run model=1:x;effort=]\nP"},
  };
  // A marker always carries model and effort, even when empty, but names notify only when it is
  // not "chat". With all three at their defaults the prompt goes out unchanged.
  for (const auto& c : cases) {
    h.model = c.model;
    h.effort = c.effort;
    h.notify = c.notify;
    EXPECT_EQ(task_text(h), c.expected);
  }
}

}  // namespace
}  // namespace velk::heartbeats
