// Model routing in the built program, driven over its bridge: test_routing answers the routing
// decision for sample prompts in several languages, and the routing commands read and change
// their files. The model providers and the local model server are loopback stubs.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "process/program_harness.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// Starts the real binary headless against loopback stubs and checks its answers over HTTP. SetUp
// scripts the stubs before start() spawns the process, since the child gets the stub address
// through its environment. The test then stores a key and the local model in the settings, waits
// for the stub's free list, and only then compares decisions. Later checks build on this state:
// the tier report, the spend and the learned count are read after the decisions, and the quit
// comes last.
class RoutingProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only returns from that helper; the macro makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(make_home("velk-routing"));
    // Two models priced at zero and one with real prices, so a free pick has a real choice and a
    // wrong one to avoid.
    openrouter.script("GET", testkit::kOpenRouterModelsPath,
                      testkit::openrouter_models_reply(
                          {testkit::openrouter_model("qwen/qwen3-coder:free", "0", "0", 262'144),
                           testkit::openrouter_model("meta-llama/llama-3.3-70b-instruct:free", "0", "0", 131'072),
                           testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)}));
    openrouter.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(false));
    // The stub lists the name with its tag, llama3:latest, while the settings below name plain
    // llama3, which is also the form the decisions must answer.
    ollama.on("GET", "/api/tags", [](const testkit::RecordedRequest&) {
      return testkit::json_reply(json{{"models", {{{"name", "llama3:latest"}}}}});
    });
    // The local model reports completion as its sole capability.
    ollama.push_show(testkit::OllamaStub::show_reply({"completion"}));
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + openrouter.base_url());
    // The remaining providers point at a loopback port, so a request to one of them stays on this
    // machine.
    for (const char* name : {"GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "OPENAI", "ANTHROPIC", "XAI"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
  }

  // Keeps the process id for the final wait; the page address is searched from the beginning of
  // the output.
  std::optional<Page> start() {
    pid_ = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    return page_address(0);
  }
  std::string output() const { return read_file(stdout_path()) + read_file(log_path()); }
  // A command's answer with its members in the order the program wrote them.
  static nlohmann::ordered_json ordered(const Page& page, const std::string& command, const json& args = json::object()) {
    // The default json type sorts its keys, so the raw body is parsed again into ordered_json.
    // Malformed text gives a discarded value instead of an exception, and a missing response gives
    // null; callers have to check for an object.
    auto res = testing::post(page, "/invoke/" + command, args);
    EXPECT_TRUE(res && res->status == 200) << command;
    return res ? nlohmann::ordered_json::parse(res->body, nullptr, false) : nlohmann::ordered_json();
  }

  testkit::OpenRouterStub openrouter;
  testkit::OllamaStub ollama;
  pid_t pid_ = -1;
};

TEST_F(RoutingProcess, TestRoutingAnswersTheDecisionForSamplePrompts) {
  auto page = start();
  ASSERT_TRUE(page) << output();
  // OpenRouter connected (free models) and a local model: the rules rate every task.
  json patch = {{"api_keys", {{"openrouter", "sk-or-test"}}}, {"local_model", "llama3"},
                {"ollama_base_url", ollama.base_url()}};
  // Ollama's address reaches the program here, not through the environment as OpenRouter's does.
  invoke(*page, "set_settings", {{"patch", patch}});
  // The free list loads behind the call that first asks for it (until then the built-in list
  // stands in); the decisions below are those for the stub's list, so it has to have loaded.
  json free;
  // Asks again every 500 ms for up to two minutes. The last list is kept outside the lambda so
  // that a timeout can print it.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        free = invoke(*page, "list_free_models", {{"refresh", true}});
        for (const auto& m : free)
          if (m.value("id", "") == "qwen/qwen3-coder:free") return true;
        return false;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << free.dump() << output();

  // A prompt of blanks alone is refused with status 422 and yields no decision.
  json empty = invoke(*page, "test_routing", {{"prompt", "   "}}, 422);
  EXPECT_EQ(empty, (json{{"error", "The task is empty."}}));

  struct Case {
    const char* prompt;
    // Also selects the expected evaluator: "Regeln" when true, an empty name when false.
    bool evaluated;
    // Differs from tier when the wanted tier is unavailable: the Spanish migration prompt asks for
    // 3 but gets 2, because paid is disabled.
    int requested_tier;
    int tier;
    const char* kind;
    const char* task_type;
    int complexity;
    const char* reason;
  } cases[] = {
      {"hallo", false, 2, 2, "quick", "chat", 1, "Short, simple request – answered directly without a rating"},
      {"What is the capital of Australia?", false, 2, 2, "quick", "chat", 1,
       "Short, simple request – answered directly without a rating"},
      {"Write a poem about the sea", true, 1, 1, "creative", "writing", 1,
       "Rules: small, self-contained job → the fastest fitting model"},
      {"Fix the bug in my python script: it crashes with a traceback", true, 2, 2, "code", "code_debug", 5,
       "Rules: programming → coding model"},
      {"Recherchiere bitte die neuesten Nachrichten über Solarenergie in Europa", true, 2, 2, "general", "research", 5,
       "Rules: research on the web → cloud model"},
      {"请帮我写一个Python函数来排序列表", true, 2, 2, "code", "code_small", 5, "Rules: programming → coding model"},
      {"Migra toda la aplicación a una arquitectura nueva desde cero", true, 3, 2, "general", "architecture", 9,
       "Rules: architecture, refactoring or deep analysis → strongest model"},
  };
  for (const auto& c : cases) {
    // The padding must not change the result: "  hallo\n" still has to count as a short, simple
    // request.
    auto d = ordered(*page, "test_routing", {{"prompt", std::string("  ") + c.prompt + "\n"}});
    ASSERT_TRUE(d.is_object()) << c.prompt;
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // Comparing whole vectors pins the order of the members and also catches an added or missing
    // one.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "evaluated", "requested_tier", "tier", "target_tier", "model",
                                              "reason", "kind", "evaluator_model", "notice", "max_tier", "pin_model",
                                              "effort", "complexity", "task_type"}))
        << c.prompt;
    EXPECT_EQ(d["mode"], "auto") << c.prompt;
    EXPECT_EQ(d["evaluated"], c.evaluated) << c.prompt;
    EXPECT_EQ(d["requested_tier"], c.requested_tier) << c.prompt;
    EXPECT_EQ(d["tier"], c.tier) << c.prompt;
    EXPECT_EQ(d["target_tier"], c.tier) << c.prompt;
    EXPECT_EQ(d["kind"], c.kind) << c.prompt;
    EXPECT_EQ(d["task_type"], c.task_type) << c.prompt;
    EXPECT_EQ(d["complexity"], c.complexity) << c.prompt;
    EXPECT_EQ(d["reason"], c.reason) << c.prompt;
    EXPECT_EQ(d["evaluator_model"], c.evaluated ? "Regeln" : "") << c.prompt;
    // Just the poem lands on tier 1, which the local model serves.
    if (c.tier == 1) {
      EXPECT_EQ(d["model"], "llama3") << c.prompt;
    } else {
      // The free pick among OpenRouter's free models.
      std::string model = d["model"];
      // Either zero-priced model passes here; the priced openai/gpt-4.1 would fail.
      EXPECT_TRUE(model == "qwen/qwen3-coder:free" || model == "meta-llama/llama-3.3-70b-instruct:free") << model;
    }
  }
  // The loop accepts both free models for this prompt, so it is asked once more to pin the exact
  // choice.
  json coding = invoke(*page, "test_routing", {{"prompt", "Fix the bug in my python script: it crashes with a traceback"}});
  EXPECT_EQ(coding["model"], "qwen/qwen3-coder:free");  // the coding model fits a coding task best
  EXPECT_EQ(coding["notice"], "Complex task – using free model");

  // The routing commands around it.
  auto tiers = ordered(*page, "get_tier_availability");
  // Compared as text, so member order counts too.
  EXPECT_EQ(tiers.dump(),
            R"({"local":true,"local_model":"llama3","local_reason":"","free":true,"free_reason":"","paid":false,"paid_reason":"Paid is disabled"})");
  json spend = invoke(*page, "get_spend_status");
  EXPECT_EQ(spend["spent_usd"], 0.0);
  EXPECT_TRUE(spend["remaining_usd"].is_null());
  // The eight decisions above were only asked for, not run as tasks, and the learned count is
  // still 0; the file has to exist all the same.
  EXPECT_EQ(invoke(*page, "route_learned"), 0);
  EXPECT_TRUE(fs::exists(home_ / ".velk" / "route_memory.json"));
  EXPECT_EQ(invoke(*page, "forget_route_learned"), 0);
  json chat = invoke(*page, "chat_models");
  // The position in the list is part of the check; a shorter list yields null here and fails the
  // comparison.
  EXPECT_EQ(chat["models"][2]["id"], "1:llama3");
  EXPECT_EQ(chat["source"], "own");
  // Has to come before check_models_now, which fills in the time of the last check.
  json watch = invoke(*page, "get_model_watch");
  EXPECT_EQ(watch["last_check"], "");
  json checked = invoke(*page, "check_models_now");
  EXPECT_NE(checked["last_check"], "");
  EXPECT_NE(checked["next_check"], "");
  EXPECT_TRUE(fs::exists(home_ / ".velk" / "model_watch.json"));

  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  // The 200 only answers the request; the exit code shows that the program really ended, and ended
  // normally.
  EXPECT_EQ(testing::wait_exit(pid_), 0) << output();
}

}  // namespace
}  // namespace velk::app
