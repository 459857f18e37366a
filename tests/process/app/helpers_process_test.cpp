// Helper agents in the running program: the chat agent delegates a part to a helper, which works
// in the real sandbox with its own model loop; its answer comes back to the lead as the tool's
// result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/stub_model_fixture.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class HelpersProcess : public testing::StubModelProgram {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-helpers")); }
  // The program with a team of one helper at a time on the local stub model (tier 2: a team needs
  // more than a small task).
  std::optional<Page> start_team(std::uint64_t token_limit) {
    pid_t pid = -1;
    return start_on_stub(pid, "2:stub-model",
                         {{"routing_mode", "local"}, {"local_model", "stub-model"}, {"swarm_enabled", true},
                          {"swarm_max_workers", 1}, {"task_token_limit", token_limit}});
  }
  // The task's team step, and the inputs of its part records in order.
  static std::pair<json, std::vector<std::string>> team_steps(const Page& page) {
    std::pair<json, std::vector<std::string>> out;
    for (const auto& s : testing::invoke(page, "get_agent_steps")) {
      if (s["tool"] == "team") out.first = s;
      if (s["tool"] == "team_part") out.second.push_back(s["input"]);
    }
    return out;
  }
};

TEST_F(HelpersProcess, DelegationReturnsTheHelpersAnswerToTheLead) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);
  testing::use_stub_model(*page, model_.base_url(), "1:stub-model", {{"subagents_max", 2}});

  script("Thought: a helper can do this\nAction: delegate\nAction Input: Write the word ready into helper.txt");
  script("Thought: write it\nAction: run_command\nAction Input: printf ready > /home/velk/helper.txt && cat /home/velk/helper.txt");
  script("Thought: done\nFinal Answer: helper.txt holds ready.");
  script("Thought: the helper reported\nFinal Answer: The helper wrote helper.txt.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Let a helper write helper.txt"}, {"chat", "c-help"}});
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 60s, 50ms))
      << testing::invoke(*page, "get_agent_state").dump();

  json steps = testing::invoke(*page, "get_agent_steps");
  json delegated;
  for (const auto& s : steps)
    if (s["tool"] == "delegate") delegated = s;
  ASSERT_TRUE(delegated.is_object()) << steps.dump();
  EXPECT_TRUE(delegated["ok"]) << delegated.dump();
  const std::string output = delegated["output"];
  EXPECT_NE(output.find("helper.txt holds ready."), std::string::npos) << output;
  EXPECT_EQ(testing::read_file(home_ / ".velk" / "sandbox" / "home" / "velk" / "helper.txt"), "ready");
  EXPECT_EQ(testing::invoke(*page, "get_agent_state")["answer"], "The helper wrote helper.txt.");
  // The helper's own request carried its part; the lead's last request carried the helper's report.
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[1].body.find("Write the word ready into helper.txt"), std::string::npos);
  EXPECT_NE(requests[3].body.find("helper.txt holds ready."), std::string::npos);
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

TEST_F(HelpersProcess, ATeamOfThreeRunsInWavesAndReachesTheCoordinatorThroughTheMailbox) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);
  // Tier 2 (a team needs more than a small task) served by the local stub.
  testing::use_stub_model(*page, model_.base_url(), "2:stub-model",
                          {{"routing_mode", "local"}, {"local_model", "stub-model"}, {"swarm_enabled", true}, {"swarm_max_workers", 1}});

  script("Thought: split it\nAction: team\nAction Input: 1. Write part one | files: one.txt\n"
         "2. Write part two | needs: 1 | files: two.txt\n3. Write part three | files: three.txt");
  // One helper at a time (one place): part 1 first; then parts 2 (its need is done) and 3 are ready
  // and go in plan order.
  for (const char* n : {"one", "two", "three"}) {
    script(std::string("Thought: tell the lead\nAction: send_message\nAction Input: coordinator: wrote ") + n);
    script(std::string("Thought: write\nAction: run_command\nAction Input: printf ") + n + " > /home/velk/" + n + ".txt");
    script(std::string("Thought: done\nFinal Answer: ") + n + ".txt is written.");
  }
  script("Thought: checked\nFinal Answer: The team wrote three files.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Write three files with a team"}, {"chat", "c-team"}});
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 90s, 50ms))
      << testing::invoke(*page, "get_agent_state").dump();

  json steps = testing::invoke(*page, "get_agent_steps");
  json team_step;
  std::vector<std::string> parts;
  for (const auto& s : steps) {
    if (s["tool"] == "team") team_step = s;
    if (s["tool"] == "team_part") parts.push_back(s["input"]);
  }
  ASSERT_TRUE(team_step.is_object()) << steps.dump();
  EXPECT_TRUE(team_step["ok"]) << team_step.dump();
  EXPECT_EQ(parts, (std::vector<std::string>{"Part 1: Write part one", "Part 2: Write part two", "Part 3: Write part three"}));
  const std::string report = team_step["output"];
  for (const char* n : {"one", "two", "three"}) {
    EXPECT_EQ(testing::read_file(home_ / ".velk" / "sandbox" / "home" / "velk" / (std::string(n) + ".txt")), n);
    EXPECT_NE(report.find(std::string(n) + ".txt is written."), std::string::npos) << report;
  }
  EXPECT_NE(report.find("## Messages to you\nhelper-1: wrote one\nhelper-2: wrote two\nhelper-3: wrote three"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("outside"), std::string::npos) << report;
  // Part two got part one's report; the run's mailbox is gone.
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_NE(requests[4].body.find("Reports of the parts yours builds on:\\nPart 1: one.txt is written."), std::string::npos)
      << requests[4].body;
  EXPECT_EQ(requests[7].body.find("Part 1: one.txt is written."), std::string::npos);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(home_ / ".velk" / "sandbox" / "home" / "velk" / ".velk" / "teams", ec));
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

// The helper a request belongs to ("helper-N"), or empty for the lead.
std::string member_of(const json& body) {
  const std::string system = body["messages"][0]["content"];
  const std::string mark = "You are helper-";
  if (!system.starts_with(mark)) return "";
  return "helper-" + system.substr(mark.size(), system.find(' ', mark.size()) - mark.size());
}

std::size_t answers_in(const json& body) {
  std::size_t n = 0;
  for (const auto& m : body["messages"])
    if (m["role"] == "assistant") ++n;
  return n;
}

TEST_F(HelpersProcess, TeamLimitsHoldInTheRealSandbox) {
  auto page = start_team(0);
  ASSERT_TRUE(page);
  EXPECT_EQ(testing::invoke(*page, "stop_helper", {{"index", 0}}), false);  // no helpers run

  // Helper 1 changes a file outside its part; helper 2 is stopped by the user during its first call.
  std::atomic<bool> stop_answer{false};
  model_.on("POST", "/api/chat", [&](const testkit::RecordedRequest& r) {
    json body = r.json();
    const std::string who = member_of(body);
    const std::size_t k = answers_in(body);
    std::string reply;
    if (who.empty()) {
      reply = k == 0 ? "Thought: split\nAction: team\nAction Input: 1. Write one | files: one.txt\n2. Write two | files: two.txt"
                     : "Thought: checked\nFinal Answer: Checked.";
    } else if (who == "helper-1") {
      reply = k == 0 ? "Thought: write\nAction: run_command\nAction Input: printf one > /home/velk/one.txt && printf x > /home/velk/stray.txt"
                     : "Thought: done\nFinal Answer: one.txt is written.";
    } else {
      stop_answer = testing::invoke(*page, "stop_helper", {{"index", 1}}) == true;
      reply = "Thought: write\nAction: run_command\nAction Input: printf two > /home/velk/two.txt";
    }
    return testkit::json_reply(testkit::OllamaStub::chat_answer(reply));
  });
  testing::invoke(*page, "start_agent_task", {{"prompt", "Write two files with a team"}, {"chat", "c-limits"}});
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 90s, 50ms))
      << testing::invoke(*page, "get_agent_state").dump();
  EXPECT_TRUE(stop_answer);
  EXPECT_EQ(testing::invoke(*page, "stop_helper", {{"index", 0}}), false);  // the run is over

  auto [team_step, parts] = team_steps(*page);
  ASSERT_TRUE(team_step.is_object());
  const std::string report = team_step["output"];
  EXPECT_NE(report.find("## Changes outside a part (check them)\nhelper-1 changed files outside its part: /home/velk/stray.txt"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("## Part 2 – Write two [not done]"), std::string::npos) << report;
  EXPECT_NE(report.find("Stopped."), std::string::npos) << report;
  // The stopped part has no step record; its command ran, the next step did not.
  EXPECT_EQ(parts, std::vector<std::string>{"Part 1: Write one"});
  EXPECT_EQ(testing::read_file(home_ / ".velk" / "sandbox" / "home" / "velk" / "two.txt"), "two");
  std::size_t helper2 = 0;
  for (const auto& r : model_.chat_requests())
    if (member_of(r.json()) == "helper-2") ++helper2;
  EXPECT_EQ(helper2, 1u);
}

TEST_F(HelpersProcess, TheTeamsTokenBudgetStopsItsHelpers) {
  // The local route counts the lead's prompt against the task's limit, so the limit is set just
  // above what the lead's first call costs (measured by a first task with the same prompt): the
  // team's share is then far below one helper prompt, and helper 1's first call uses it up.
  auto page = start_team(0);
  ASSERT_TRUE(page);
  script("Thought: measured\nFinal Answer: done.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Look at two files with a team"}, {"chat", "c-measure"}});
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 90s, 50ms));
  const std::uint64_t lead_call = testing::invoke(*page, "get_agent_state")["tokens"].get<std::uint64_t>();
  ASSERT_GT(lead_call, 0u);
  const std::size_t measured_calls = model_.chat_requests().size();
  testing::use_stub_model(*page, model_.base_url(), "2:stub-model",
                          {{"routing_mode", "local"}, {"local_model", "stub-model"}, {"swarm_enabled", true},
                           {"swarm_max_workers", 1}, {"task_token_limit", lead_call + 200}});
  script("Thought: split\nAction: team\nAction Input: 1. Look at one | files: one.txt\n2. Look at two | files: two.txt");
  script("Thought: look\nAction: run_command\nAction Input: ls /home/velk");
  script("Thought: the budget ran out\nFinal Answer: Stopped for the budget.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Look at two files with a team"}, {"chat", "c-budget"}});
  std::string status;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        status = testing::invoke(*page, "get_agent_state")["status"];
        return status == "completed" || status == "failed";
      },
      90s, 50ms));

  auto [team_step, parts] = team_steps(*page);
  ASSERT_TRUE(team_step.is_object());
  EXPECT_FALSE(team_step["ok"]);
  EXPECT_TRUE(parts.empty());  // stopped parts have no record
  const std::string report = team_step["output"];
  std::size_t stops = 0;
  for (auto at = report.find("Stopped: the team's token budget is used up."); at != std::string::npos;
       at = report.find("Stopped: the team's token budget is used up.", at + 1))
    ++stops;
  EXPECT_EQ(stops, 2u) << report;
  // The lead twice, helper 1 once, helper 2 never.
  EXPECT_EQ(model_.chat_requests().size() - measured_calls, 3u);
}

}  // namespace
}  // namespace velk::app
