// The team run with scripted helpers (replies by part goal) and a recording sandbox: refusals,
// waves bounded by the setting and the sandbox's processors and memory, step records, the cost
// roll-up into the lead's task and the report.
#include "delegate/team_run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"

namespace velk::delegate {
namespace {

using namespace std::chrono_literals;

struct Harness {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> scripts;  // goal -> replies ("<fail>" fails)
  std::map<std::string, std::size_t> calls;
  std::atomic<int> in_flight{0};
  int max_in_flight = 0;
  double cost_per_call = 0.5;
  int target = 0;  // calls wait (up to 2 s) until this many are under way, so a wave's helpers meet
  std::vector<agent::AgentStep> steps;
  std::vector<double> costs;
  std::vector<std::vector<HelperEntry>> published;
  std::vector<std::string> notes;
  std::function<void(const std::string& goal)> on_call;
  TeamRun run;

  Harness() {
    i18n::set_current_language(i18n::Lang::en);
    run.enabled = true;
    run.team_size = 8;
    run.tick = 10ms;
    run.task_text = "Build it";
    run.model = [this](const std::vector<llm_client::ChatMessage>&, std::string_view goal) -> std::expected<TeamAnswer, std::string> {
      const int now = ++in_flight;
      std::string reply;
      {
        std::lock_guard l(mutex);
        max_in_flight = std::max(max_in_flight, now);
        const auto& script = scripts.at(std::string(goal));
        const std::size_t k = calls[std::string(goal)]++;
        reply = k < script.size() ? script[k] : "<fail>";
      }
      for (auto until = std::chrono::steady_clock::now() + 2s; in_flight < target && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(30ms);  // helpers of one wave overlap
      if (on_call) on_call(std::string(goal));
      --in_flight;
      if (reply == "<fail>") return std::unexpected(std::string("model broke"));
      return TeamAnswer{reply, "stub-model", cost_per_call};
    };
    run.sandbox.run = [](std::string_view, std::chrono::seconds, std::stop_token) { return agent::SandboxOutput{}; };
    run.set_note = [this](const std::string& n) { notes.push_back(n); };
    run.publish_helpers = [this](const std::vector<HelperEntry>& h) { published.push_back(h); };
    run.record_step = [this](agent::AgentStep s) { steps.push_back(std::move(s)); };
    run.add_cost = [this](double c) { costs.push_back(c); };
  }
};

TEST(TeamRun, RefusalsStartNothing) {
  struct Case {
    bool enabled;
    std::optional<std::uint8_t> tier;
    const char* plan;
    const char* text;
  } cases[] = {
      {false, 3, "1. a part | files: a.txt",
       "The team mode is off (Settings → Agent → Team mode). Do the parts yourself, or use delegate for research."},
      {true, 1, "1. a part | files: a.txt", "This task is small: do it yourself, a team would only cost time."},
  };
  for (const auto& c : cases) {
    Harness h;
    h.run.enabled = c.enabled;
    h.run.requested_tier = c.tier;
    auto out = run_team(h.run, c.plan);
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(h.published.empty());
    EXPECT_TRUE(h.notes.empty());
  }
  Harness h;
  auto out = run_team(h.run, "");
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.text.empty());
  EXPECT_TRUE(h.calls.empty());
}

TEST(TeamRun, WavesAreBoundBySettingProcessorsAndMemory) {
  struct Case {
    std::uint32_t team_size;
    std::optional<std::uint32_t> cpus;
    std::optional<std::uint64_t> memory;
    int want;
  } cases[] = {
      {8, 2, std::uint64_t(7) << 29, 2},  // 2 processors, 3.5 GiB
      {8, 16, std::uint64_t(7) << 29, 3},
      {0, std::nullopt, std::nullopt, 1},
      {20, 64, std::uint64_t(64) << 30, 4},  // all four parts at once, never more than 8
      {8, std::nullopt, std::uint64_t(1) << 20, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.run.team_size = c.team_size;
    h.target = c.want;
    h.run.measure = [&](TeamRun& r) {
      r.cpus = c.cpus;
      r.memory = c.memory;
    };
    for (const char* g : {"alpha", "bravo", "charlie", "delta"}) h.scripts[g] = {"Final Answer: done"};
    auto out = run_team(h.run, "1. alpha | files: a\n2. bravo | files: b\n3. charlie | files: c\n4. delta | files: d");
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_EQ(h.max_in_flight, c.want) << c.team_size;
  }
}

TEST(TeamRun, StepRecordsCostAndReport) {
  Harness h;
  h.run.lead_step = 2;
  h.scripts["alpha"] = {"Thought: look\nAction: read_file\nAction Input: /home/velk/a", "Final Answer: one is done"};
  h.scripts["bravo"] = {"<fail>"};
  h.scripts["charlie"] = {"Thought: look\nAction: read_file\nAction Input: /home/velk/c", "Final Answer: never"};
  h.scripts["delta"] = {"Final Answer: never"};
  // The user stops helper 3 during its first call.
  h.on_call = [&](const std::string& goal) {
    if (goal == "charlie") request_stop(*h.run.helpers, 2);
  };
  auto out = run_team(h.run, "1. alpha | files: a\n2. bravo | files: b\n3. charlie | files: c\n4. delta | needs: 2 | files: d");
  EXPECT_TRUE(out.ok);
  ASSERT_EQ(h.steps.size(), 2u);
  std::sort(h.steps.begin(), h.steps.end(), [](const auto& a, const auto& b) { return a.step < b.step; });
  EXPECT_EQ(h.steps[0].step, 100000u + 32u);
  EXPECT_EQ(h.steps[0].input, "Part 1: alpha");
  EXPECT_EQ(h.steps[0].output, "one is done");
  EXPECT_TRUE(h.steps[0].ok);
  EXPECT_EQ(h.steps[1].step, 100000u + 33u);
  EXPECT_EQ(h.steps[1].output, "The helper failed: model broke");
  EXPECT_FALSE(h.steps[1].ok);
  // Three calls answered: two of part 1, one of part 3; the failed call costs nothing.
  ASSERT_EQ(h.costs.size(), 1u);
  EXPECT_DOUBLE_EQ(h.costs[0], 1.5);
  EXPECT_EQ(h.calls["delta"], 0u);
  EXPECT_NE(out.text.find("Not started: a part it needs did not finish."), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("Stopped."), std::string::npos) << out.text;
  EXPECT_EQ(h.notes, std::vector<std::string>{"Team of 4 at work…"});
  ASSERT_FALSE(h.published.empty());
  EXPECT_TRUE(h.published.back().empty());  // the list leaves the status at the end
  EXPECT_TRUE(h.run.helpers->copy().empty());
}

TEST(TeamRun, NoBudgetLeftStopsEveryHelperBeforeItsFirstCall) {
  Harness h;
  h.run.budget = team_budget(1000, 1200);
  h.scripts["alpha"] = {"Final Answer: never"};
  h.scripts["bravo"] = {"Final Answer: never"};
  auto out = run_team(h.run, "1. alpha | files: a\n2. bravo | files: b");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(h.calls.empty());
  EXPECT_TRUE(h.costs.empty());
  std::size_t stops = 0;
  for (auto at = out.text.find("Stopped: the team's token budget is used up."); at != std::string::npos;
       at = out.text.find("Stopped: the team's token budget is used up.", at + 1))
    ++stops;
  EXPECT_EQ(stops, 2u) << out.text;
  EXPECT_TRUE(h.steps.empty());  // stopped parts get no step record
}

}  // namespace
}  // namespace velk::delegate
