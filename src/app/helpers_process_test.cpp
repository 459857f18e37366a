// Helper agents in the running program: the chat agent delegates a part to a helper, which works
// in the real sandbox with its own model loop; its answer comes back to the lead as the tool's
// result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/program_harness.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Page;

class HelpersProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-helpers"));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  }
  void script(const std::string& content) {
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(content)));
  }
  testkit::OllamaStub model_;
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
    script(std::string("Thought: write\nAction: run_command\nAction Input: printf ") + n + " > /home/velk/" + n +
           ".txt && for d in /home/velk/.velk/teams/t*/coordinator; do printf %s 'helper: wrote " + n +
           "' > \"$d/$(date +%s%N).msg\"; done");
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
  EXPECT_NE(report.find("## Messages to you\nhelper: wrote one\nhelper: wrote two\nhelper: wrote three"), std::string::npos)
      << report;
  // Part two got part one's report; the run's mailbox is gone.
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_NE(requests[3].body.find("Part 1: one.txt is written."), std::string::npos) << requests[3].body;
  EXPECT_EQ(requests[5].body.find("Part 1: one.txt is written."), std::string::npos);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(home_ / ".velk" / "sandbox" / "home" / "velk" / ".velk" / "teams", ec));
}

}  // namespace
}  // namespace velk::app
