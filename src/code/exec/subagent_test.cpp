// A sub-agent's short conversation through the real model client against a scripted model on
// loopback, its calls run in a real sandbox instance: the permission gate sees every call, a
// write cut off at the output limit writes nothing, and a reply of only <done/> ends the run.
#include <gtest/gtest.h>

#include <mutex>

#include "code/exec/subagent.hpp"
#include "code/exec/test_support.hpp"
#include "llm_client/task_scope.hpp"
#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code::exec {
namespace {

using testkit::OllamaStub;

class SubAgent : public testing::SandboxTest {
 protected:
  void SetUp() override {
    testing::SandboxTest::SetUp();
    if (IsSkipped()) return;
    turn_.emplace(dir_.path() / "sessions", sandbox_, "/home/velk/code/app");
    sh("rm -rf /home/velk/code/app; mkdir -p /home/velk/code/app && printf 'hello\\n' > /home/velk/code/app/two.txt");

    llm_client::ModelClient client;
    auto cfg = client.config();
    cfg.ollama_base_url = model_.base_url();
    cfg.local_enabled = true;
    cfg.local_model = "stub-model";
    client.set_config(cfg);
    TurnContext& c = *turn_->ctx;
    c.model_client = client;
    c.fixed_model = tools::ModelChoice{1, "stub-model"};
    c.agents = {AgentDef{"worker", "You carry out one small task.", "", std::nullopt, "does things"}};
    // The project's rule (as the gate applies it): secret.txt is never written.
    c.permission_gate = [this](TurnContext&, const ToolCall& call, Msg&) {
      std::lock_guard lock(seen_lock_);
      seen_.push_back(call.name + " " + tools::path_attr(call));
      if (tools::path_attr(call) == "secret.txt") return GateVerdict::deny("secret.txt may not be written.", false);
      return GateVerdict::allow();
    };
  }
  std::string exists(const std::string& name) {
    return sh("[ -e /home/velk/code/app/" + name + " ] && echo yes || echo no");
  }

  OllamaStub model_;
  util::testing::TempDir dir_;
  std::optional<testing::Turn> turn_;
  std::mutex seen_lock_;
  std::vector<std::string> seen_;
};

TEST_F(SubAgent, PassesTheGateWritesNothingCutOffAndEndsOnDone) {
  model_.push_chat(testkit::json_reply(OllamaStub::chat_answer(
      "Looking.\n<read path=\"two.txt\"/>\n<write path=\"secret.txt\">x</write>\n<write path=\"cut.txt\">first line\nsecond")));
  model_.push_chat(testkit::json_reply(OllamaStub::chat_answer("The file says hello.\n<done/>")));

  ToolCall task;
  task.name = "task";
  task.attrs = {{"agent", "worker"}, {"description", "Check two.txt"}};
  task.body = "Read two.txt and report.";
  CallResult result = run_task_tool(*turn_->ctx, task, "stub-model");

  EXPECT_FALSE(result.stop);
  EXPECT_NE(result.block.find("The file says hello."), std::string::npos) << result.block;
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 2u) << "a reply of only <done/> ends the sub-agent";
  {
    std::lock_guard lock(seen_lock_);
    EXPECT_EQ(seen_, (std::vector<std::string>{"read two.txt", "write secret.txt"}))
        << "read-only calls pass the gate too; the cut-off write never reaches it";
  }
  EXPECT_EQ(exists("secret.txt"), "no\n");
  EXPECT_EQ(exists("cut.txt"), "no\n");
  const std::string& second = requests[1].body;
  EXPECT_NE(second.find("hello"), std::string::npos) << "the read's result went back";
  EXPECT_NE(second.find("secret.txt may not be written."), std::string::npos) << second;
  EXPECT_NE(second.find("NOTHING was written"), std::string::npos) << second;
}

TEST_F(SubAgent, ItsModelCallsCarryTheTurnsTaskValues) {
  // The model call runs on a thread of its own; the turn's values (here: no thinking on the local
  // route) must reach it all the same.
  model_.push_chat(testkit::json_reply(OllamaStub::chat_answer("two.txt says hello.")));
  llm_client::TaskValues values;
  values.think = false;
  llm_client::TaskScope scope(std::move(values));
  ToolCall task;
  task.name = "task";
  task.attrs = {{"agent", "worker"}};
  task.body = "Report on two.txt.";
  CallResult result = run_task_tool(*turn_->ctx, task, "stub-model");
  EXPECT_NE(result.block.find("two.txt says hello."), std::string::npos) << result.block;
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = requests[0].json();
  ASSERT_TRUE(body.contains("think")) << requests[0].body;
  EXPECT_EQ(body["think"], false);
}

TEST_F(SubAgent, AnUnknownAgentIsNamedWithTheChoices) {
  ToolCall task;
  task.name = "task";
  task.attrs = {{"agent", "nobody"}};
  CallResult result = run_task_tool(*turn_->ctx, task, "stub-model");
  EXPECT_NE(result.block.find("Unknown agent \"nobody\". Available: worker"), std::string::npos) << result.block;
  EXPECT_NE(result.block.find("error=\"true\""), std::string::npos);
  EXPECT_TRUE(model_.chat_requests().empty());
}

}  // namespace
}  // namespace velk::code::exec
