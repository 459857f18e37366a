// The chat's model choice in the running program, for a user whose only route is a paid OpenAI
// key (a loopback stub speaking the chat-completions protocol): the menu's list holds the key's
// models, "Automatic" answers through the key on every effort, the fast entry is taken back as
// listed, and a project's own model stands in for the chat's choice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/program_harness.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class ModelRouteProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-model-route"));
    // OpenRouter only as the public model catalogue (its free models need a key of their own,
    // which this user has not set).
    catalogue_.script("GET", testkit::kOpenRouterModelsPath,
                      testkit::openrouter_models_reply(
                          {testkit::openrouter_model("meta-llama/llama-3.3-70b-instruct:free", "0", "0", 131'072),
                           testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5),
                           testkit::openrouter_model("openai/gpt-4.1-mini", "0.0000004", "0.0000016", 1'047'576, 5),
                           testkit::openrouter_model("anthropic/claude-sonnet-4", "0.000003", "0.000015", 200'000, 5)}));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + catalogue_.base_url());
    env_.push_back("VELK_ENDPOINT_OPENAI=" + openai_.base_url());
    for (const char* name : {"GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "ANTHROPIC", "XAI"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
    openai_.on("POST", testkit::OpenAiStub::kPath, [](const testkit::RecordedRequest& r) {
      const json body = r.json();
      const std::string text = "Thought: done\nFinal Answer: Answered by " + body.value("model", std::string("?")) + ".";
      if (body.value("stream", false)) return testkit::stream_text({text}, testkit::usage_json(30, 8));
      return testkit::json_reply(testkit::chat_answer(text, testkit::usage_json(30, 8)));
    });
    pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    ASSERT_GE(pid, 0);
    auto page = page_address(0);
    ASSERT_TRUE(page) << output();
    page_ = *page;
    // What the window's AI tab sets: the key, paid models on, the provider and its model.
    testing::invoke(page_, "set_settings",
                    {{"patch",
                      {{"api_keys", {{"openai", "sk-openai-test"}}},
                       {"paid_enabled", true},
                       {"paid_provider", "openai"},
                       {"paid_model", "openai/gpt-4.1"},
                       {"local_enabled", false},
                       {"notifications", false},
                       {"announce_secs", 0},
                       {"verification_cycles", 0},
                       {"next_suggestions", false}}}});
  }

  std::string output() const { return testing::read_file(stdout_path()) + testing::read_file(log_path()); }

  // Runs one chat task to its end and answers its state.
  json ask(const std::string& chat) {
    json started = testing::invoke(page_, "start_agent_task", {{"prompt", "Write a short note about the heating"}, {"chat", chat}});
    EXPECT_TRUE(started.is_null()) << started.dump();
    EXPECT_TRUE(testing::wait_until(
        [&] {
          std::string s = testing::invoke(page_, "get_agent_state")["status"];
          return s == "completed" || s == "failed" || s == "cancelled";
        },
        60s))
        << testing::invoke(page_, "get_agent_state").dump() << output();
    return testing::invoke(page_, "get_agent_state");
  }

  testkit::OpenRouterStub catalogue_;
  testkit::OpenAiStub openai_;
  Page page_;
};

TEST_F(ModelRouteProcess, TheMenuListsTheKeysModelsAndAutomaticAnswersThroughTheKeyOnEveryEffort) {
  // The catalogue loads behind the program's start; the menu lists its models once it has.
  json choices;
  std::vector<std::string> ids;
  testing::wait_until([&] {
    choices = testing::invoke(page_, "chat_models");
    ids.clear();
    for (const auto& c : choices["models"]) ids.push_back(c["id"]);
    return std::find(ids.begin(), ids.end(), "3:openai/gpt-4.1") != ids.end();
  });
  EXPECT_EQ(ids.front(), "");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "3:openai/gpt-4.1"), ids.end()) << choices.dump();
  // Only models a key of the user's serves.
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "3:anthropic/claude-sonnet-4"), ids.end()) << choices.dump();
  EXPECT_EQ(choices["paid"], true) << choices.dump();

  int n = 0;
  for (const char* effort : {"low", "medium", "high"}) {
    testing::invoke(page_, "set_chat_choice", {{"model", ""}, {"effort", effort}});
    json s = ask("c-auto-" + std::to_string(n++));
    EXPECT_EQ(s["status"], "completed") << effort << " " << s.dump() << testing::invoke(page_, "get_agent_steps").dump();
    EXPECT_TRUE(s["answer"].get<std::string>().starts_with("Answered by ")) << effort << " " << s.dump();
  }
  EXPECT_EQ(openai_.chat_requests().size(), 3u);
}

// The menu's automatic entries come in the user's language, as the window's own texts do.
TEST_F(ModelRouteProcess, TheAutomaticEntriesFollowTheLanguageSetting) {
  for (const auto& [language, label] : std::vector<std::pair<std::string, std::string>>{
           {"de", "Automatisch (passendes Modell)"}, {"es", "Automático (modelo adecuado)"}, {"en", "Automatic (fitting model)"}}) {
    testing::invoke(page_, "set_language", {{"language", language}});
    EXPECT_EQ(testing::invoke(page_, "chat_models")["models"][0]["label"], label) << language;
  }
}

TEST_F(ModelRouteProcess, TheFastEntryIsTakenBackAsListedAndAnswersThroughTheKey) {
  json stored = testing::invoke(page_, "set_chat_choice", {{"model", "fast"}, {"effort", "high"}});
  EXPECT_EQ(stored["chat_model"], "fast") << stored.dump();
  EXPECT_EQ(testing::invoke(page_, "get_settings")["chat_model"], "fast");
  json s = ask("c-fast");
  EXPECT_EQ(s["status"], "completed") << s.dump();
  EXPECT_FALSE(openai_.chat_requests().empty());
}

TEST_F(ModelRouteProcess, AProjectsModelStandsInForTheChatsChoice) {
  testing::invoke(page_, "set_chat_choice", {{"model", "3:openai/gpt-4.1"}, {"effort", "high"}});
  json before = ask("c-chat-choice");
  ASSERT_EQ(before["status"], "completed") << before.dump();
  EXPECT_EQ(openai_.chat_requests().back().json()["model"], "gpt-4.1");

  json projects = testing::invoke(page_, "set_project_model",
                                  {{"id", "default"}, {"model", "3:openai/gpt-4.1-mini"}, {"effort", "low"}});
  ASSERT_TRUE(projects.is_array()) << projects.dump();
  json after = ask("c-project-choice");
  ASSERT_EQ(after["status"], "completed") << after.dump();
  EXPECT_EQ(openai_.chat_requests().back().json()["model"], "gpt-4.1-mini");
  EXPECT_EQ(after["answer"], "Answered by gpt-4.1-mini.");
}

}  // namespace
}  // namespace velk::app
