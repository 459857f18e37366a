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
  testing::invoke(*page, "set_settings",
                  {{"patch",
                    {{"ollama_base_url", model_.base_url()},
                     {"native_tools", false},
                     {"notifications", false},
                     {"announce_secs", 0},
                     {"next_suggestions", false},
                     {"subagents_max", 2}}}});
  testing::invoke(*page, "set_chat_choice", {{"model", "1:stub-model"}, {"effort", "high"}});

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
