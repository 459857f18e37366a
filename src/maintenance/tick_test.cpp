/*
 * Tests both background jobs with hooks in place of the real model, clock and sandbox. The upkeep
 * tests use a real temporary vault with enough lessons to be due, and step the tick's time by
 * passing time points instead of waiting. The security tests feed prepared script reports to
 * `attempt` and look at the record that its store hook keeps. Fields of the fixtures are captured
 * by the hooks, so a test changes a condition by assigning a field.
 */
#include "maintenance/tick.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "memory/files.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"

namespace velk::maintenance {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

// The hooks capture `this`, so they follow later changes of `busy` and `local` and must not
// outlive the fixture.
struct TickTest : ::testing::Test {
  TempDir tmp;
  bool busy = false;
  bool local = true;
  int runs_asked = 0;
  int reloads = 0;
  TickHooks hooks;
  void SetUp() override {
    ASSERT_TRUE(memory::init_vault(tmp.path(), memory::InitOptions{tmp.path()}));
    // Twelve lessons are exactly the number that makes a vault without a last run due.
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(memory::write_file(tmp.path() / "10 Lektionen" / (std::to_string(i) + ".md"), "---\ntype: lektion\n---\n# x\n"));
    hooks.agent_busy = [this] { return busy; };
    hooks.upkeep_days = [] { return 7u; };
    hooks.vault_dir = [this] { return tmp.path(); };
    hooks.reload_index = [this] { ++reloads; };
    hooks.run.model.config = [] { return RoutingConfig{}; };
    hooks.run.model.availability = [this](const RoutingConfig&) { return Availability{local, true, true}; };
    hooks.run.model.pick_free = [] { return std::optional<std::string>(); };
    hooks.run.model.price_cap = [](router::RouteDecision&) {};
    // Stands in for the model: it counts the requests, checks that the route is tier 1 and answers
    // with an empty JSON object.
    hooks.run.model.complete = [this](const std::string&, double, std::uint32_t, router::RouteDecision& d)
        -> std::expected<ModelAnswer, ModelFailure> {
      ++runs_asked;
      EXPECT_EQ(d.tier, 1);
      return ModelAnswer{"{}", "local"};
    };
    hooks.run.record_activity = [](std::string_view, std::string_view) {};
  }
};

TEST_F(TickTest, Conditions) {
  // Carried through the whole test, as the loop does. The refused calls leave it empty, which is
  // why the third call at the same t0 can start a run.
  std::optional<std::chrono::steady_clock::time_point> last;
  auto t0 = std::chrono::steady_clock::now();
  busy = true;
  EXPECT_FALSE(maintenance_tick_once(hooks, last, t0));
  busy = false;
  local = false;  // only the local model serves automatic runs
  EXPECT_FALSE(maintenance_tick_once(hooks, last, t0));
  local = true;
  EXPECT_TRUE(maintenance_tick_once(hooks, last, t0));
  EXPECT_EQ(runs_asked, 1);
  EXPECT_EQ(reloads, 1);
  // Not again within six hours, whatever the due rule says.
  fs::remove(tmp.path() / kStateFileName);
  // Without the status file the twelve lessons make the vault due again, so only the gap can
  // refuse here.
  EXPECT_FALSE(maintenance_tick_once(hooks, last, t0 + std::chrono::hours(5)));
  // Exactly six hours is enough, because the comparison is strict. This run writes a new last run,
  // which the next check meets.
  EXPECT_TRUE(maintenance_tick_once(hooks, last, t0 + std::chrono::hours(6)));
  // Just ran: not due for seven days.
  EXPECT_FALSE(maintenance_tick_once(hooks, last, t0 + std::chrono::hours(13)));
  // Zero days switches automatic runs off; the file is removed so that the lesson count alone
  // would have said yes.
  hooks.upkeep_days = [] { return 0u; };
  fs::remove(tmp.path() / kStateFileName);
  EXPECT_FALSE(maintenance_tick_once(hooks, last, t0 + std::chrono::hours(20)));
}

TEST_F(TickTest, LoopStopsAtOnce) {
  // With a period of one hour, ending within five seconds proves that the stop request wakes the
  // sleep.
  hooks.period = std::chrono::hours(1);
  std::jthread t([&](std::stop_token stop) { maintenance_tick(hooks, stop); });
  auto start = std::chrono::steady_clock::now();
  t.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SecurityUpdate, ScriptHoldsTheAptLock) {
  std::string script = security_update_script();
  EXPECT_TRUE(script.ends_with("echo DONE; cat $f\n"));
  auto lock = script.find("flock -w 1800 9");
  ASSERT_NE(lock, std::string::npos);
  // The order matters: the descriptor must be open before it can be locked, and the lock must be
  // held before the first apt-get.
  EXPECT_LT(script.find("exec 9>/var/lib/velk/apt.lock"), lock);
  EXPECT_LT(lock, script.find("apt-get"));
  // The shell must receive a backslash and an "n" for `tr`; a real line break would split the
  // command.
  EXPECT_NE(script.find("| tr '\\n' ' ')\n"), std::string::npos);
}

struct SecurityTest : ::testing::Test {
  SecurityUpdates updates;
  std::optional<SecurityRecord> record;
  SecurityHooks hooks;
  std::string state = "ready";
  bool busy = false, local = false;
  // 50,000 seconds after the time in `output`, so less than a day once that record is stored.
  std::int64_t now = 1'700'050'000;
  std::atomic<int> runs{0};
  std::string output = "DONE\n1700000000\nopenssl\n";
  void SetUp() override {
    hooks.agent_busy = [this] { return busy; };
    hooks.provisioning_state = [this] { return state; };
    hooks.local_sandbox = [this] { return local; };
    hooks.now_seconds = [this] { return now; };
    hooks.last_at = [this] { return record ? std::optional<std::int64_t>(record->at) : std::nullopt; };
    hooks.store = [this](const SecurityRecord& r) { record = r; };
    hooks.run_root = [this](const std::string& script, std::chrono::seconds limit) -> std::expected<SandboxRun, std::string> {
      ++runs;
      EXPECT_EQ(limit.count(), 900);
      EXPECT_EQ(script, security_update_script());
      return SandboxRun{output, 0};
    };
  }
};

TEST_F(SecurityTest, Conditions) {
  // None of these states is a usable sandbox; the empty one means the state is not determined yet.
  for (std::string s : {"", "missing", "legacy", "incomplete"}) {
    state = s;
    EXPECT_FALSE(updates.attempt(hooks)) << s;
  }
  state = "outdated";
  busy = true;
  EXPECT_FALSE(updates.attempt(hooks));
  busy = false;
  local = true;
  EXPECT_FALSE(updates.attempt(hooks));
  local = false;
  EXPECT_TRUE(updates.attempt(hooks));
  EXPECT_EQ(record->at, 1'700'000'000);
  EXPECT_FALSE(updates.attempt(hooks)) << "less than a day after the recorded run";
  // The clock is now 136,400 seconds past the record, so the attempt goes through.
  now += 86'400;
  output = "FAILED\n";
  // A FAILED report still counts as tried but stores nothing, so the packages of the first run
  // remain.
  EXPECT_TRUE(updates.attempt(hooks));
  EXPECT_EQ(record->packages, (std::vector<std::string>{"openssl"}));
  // The refused attempts never reached the root run.
  EXPECT_EQ(runs, 2);
}

// The report is read by the sandbox's own reader: a signed time, the packages on the third line,
// nothing for anything else.
TEST_F(SecurityTest, TheRecordIsTheSandboxReadingOfTheReport) {
  struct Case {
    const char* report;
    std::optional<std::int64_t> at;
    std::vector<std::string> packages;
    bool browser;
  };
  // The last report has a number too large for 64 bits and is treated like the word "soon". In the
  // LAST case "chromium-common" is what sets `browser`, and the trailing space adds no empty
  // package.
  for (const Case& c : {Case{"DONE\n-5", -5, {}, false}, Case{"DONE\n+7\n", 7, {}, false},
                        Case{"LAST\n1700000000\nopenssl chromium-common \n", 1700000000, {"openssl", "chromium-common"}, true},
                        Case{"FAILED\n", std::nullopt, {}, false}, Case{"DONE\nsoon\n", std::nullopt, {}, false},
                        Case{"DONE\n99999999999999999999", std::nullopt, {}, false}}) {
    // Without the reset, the record of the LAST case would be under a day old and the next attempt
    // would be refused.
    record.reset();
    output = c.report;
    EXPECT_TRUE(updates.attempt(hooks)) << c.report;
    ASSERT_EQ(record.has_value(), c.at.has_value()) << c.report;
    if (!record) continue;
    EXPECT_EQ(record->at, *c.at) << c.report;
    EXPECT_EQ(record->packages, c.packages) << c.report;
    EXPECT_EQ(record->browser, c.browser) << c.report;
  }
}

TEST_F(SecurityTest, NoSandboxRunnerLeavesTheRecord) {
  hooks.run_root = [](const std::string&, std::chrono::seconds) -> std::expected<SandboxRun, std::string> {
    return std::unexpected(std::string("no sandbox"));
  };
  EXPECT_TRUE(updates.attempt(hooks));
  EXPECT_FALSE(record);
}

TEST_F(SecurityTest, NeverTwoAtOnce) {
  std::atomic<bool> inside{false}, release{false};
  hooks.run_root = [&](const std::string&, std::chrono::seconds) -> std::expected<SandboxRun, std::string> {
    inside = true;
    while (!release) std::this_thread::yield();
    return SandboxRun{"DONE\n1700000000\n\n", 0};
  };
  std::thread first([&] { updates.attempt(hooks); });
  while (!inside) std::this_thread::yield();
  // No record exists and all other conditions hold, so the busy guard is the only reason for the
  // refusal.
  EXPECT_FALSE(updates.attempt(hooks));
  release = true;
  // The thread uses the local flags by reference and must end before they do.
  first.join();
}

}  // namespace
}  // namespace velk::maintenance
