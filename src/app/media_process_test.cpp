// Pictures from the chat agent in the built program: the agent's generate_image step takes the
// route its settings choose, and the provider (a loopback stub) gets the request as it expects it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/program_harness.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::invoke;
using testing::Page;

constexpr const char* kSubmit = "/higgsfield-ai/soul/standard";

class MediaProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-media"));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_HIGGSFIELD=" + provider_.base_url());
  }
  std::string output() const { return testing::read_file(stdout_path()) + testing::read_file(log_path()); }

  // One task whose single step is `tool` with `input`; the step's output and ok flag.
  std::pair<std::string, bool> one_step(const Page& page, const std::string& tool, const std::string& input) {
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
        "Thought: make it\nAction: " + tool + "\nAction Input: " + input)));
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: ok")));
    invoke(page, "start_agent_task", {{"prompt", "Make a picture"}, {"chat", "c-media"}, {"history", json::array()}});
    EXPECT_TRUE(testing::wait_until([&] { return invoke(page, "get_agent_state")["status"] == "completed"; }, 30s, 20ms))
        << invoke(page, "get_agent_state").dump();
    for (const auto& step : invoke(page, "get_agent_steps"))
      if (step["tool"] == tool) return {step["output"].get<std::string>(), step["ok"].get<bool>()};
    ADD_FAILURE() << "no " << tool << " step";
    return {"", false};
  }

  testkit::OllamaStub model_;
  testkit::StubServer provider_;
};

TEST_F(MediaProcess, TheAgentsPictureStepTakesTheRouteOfItsSettings) {
  spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  testing::use_stub_model(*page, model_.base_url(), "1:stub-model");

  // No key and no hosted plan: the agent learns that no key is stored; nothing is sent.
  auto [no_key, no_key_ok] = one_step(*page, "generate_image", "a lighthouse ::: 16:9");
  EXPECT_FALSE(no_key_ok);
  EXPECT_EQ(no_key, "No Higgsfield key stored (Settings → Paid models).");

  // The user's key: the submission carries it, a fresh idempotency key and the options; the
  // provider's refusal reaches the agent as its text.
  invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"higgsfield", "Key kid:ksecret"}}}}}});
  provider_.script("POST", kSubmit, testkit::json_reply({{"detail", "no credits left"}}, 402));
  auto [refused, refused_ok] = one_step(*page, "generate_image", "a lighthouse ::: 16:9");
  EXPECT_FALSE(refused_ok);
  EXPECT_TRUE(refused.starts_with("Higgsfield: not enough credit (no credits left).")) << refused;
  auto sent = provider_.requests_to(kSubmit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Key kid:ksecret");
  EXPECT_EQ(sent[0].header("idempotency-key").size(), 36u);
  EXPECT_EQ(sent[0].json()["aspect_ratio"], "16:9");

  // Only local models: pictures are refused before any provider is asked.
  invoke(*page, "set_settings", {{"patch", {{"routing_mode", "local"}}}});
  auto [local, local_ok] = one_step(*page, "generate_image", "a lighthouse");
  EXPECT_FALSE(local_ok);
  EXPECT_EQ(local, "Not available while only the local AI works: images and videos are made by a cloud service.");
  EXPECT_EQ(provider_.requests_to(kSubmit).size(), 1u);

  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

}  // namespace
}  // namespace velk::app
