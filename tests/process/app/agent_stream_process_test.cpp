// The chat agent's streamed answer in the running program: the chat model is a paid
// OpenAI-compatible route on a loopback stub that answers with server-sent events in several
// pieces; a bridge client sees the run's status, the growing answer as "delta" events and the
// final answer, in that order, on every path the answer can take: the text format with native
// tool calls off and on, a plain answer with native tool calls on, and the final-answer tool call.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/program_harness.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class AgentStreamProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-agent-stream"));
    openrouter_.script("GET", testkit::kOpenRouterModelsPath,
                       testkit::openrouter_models_reply(
                           {testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)}));
    openrouter_.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(false));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + openrouter_.base_url());
    for (const char* name : {"GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "OPENAI", "ANTHROPIC", "XAI"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
  }

  std::string output() const { return testing::read_file(stdout_path()) + testing::read_file(log_path()); }

  // The chat's model is the paid route's gpt-4.1 on the stub; `extra` adds settings.
  static void use_paid_model(const Page& page, const json& extra = json::object()) {
    json patch = {{"api_keys", {{"openrouter", "sk-or-test"}}},
                  {"paid_enabled", true},
                  {"paid_provider", "openrouter"},
                  {"paid_model", "openai/gpt-4.1"},
                  {"native_tools", false},
                  {"notifications", false},
                  {"announce_secs", 0},
                  {"verification_cycles", 0},
                  {"next_suggestions", false}};
    patch.update(extra);
    testing::invoke(page, "set_settings", {{"patch", patch}});
    testing::invoke(page, "set_chat_choice", {{"model", "3:openai/gpt-4.1"}, {"effort", "high"}});
  }

  testkit::OpenRouterStub openrouter_;
};

// One way the answer comes: with native tool calls on or off, as the stream's events.
struct StreamPath {
  const char* name;
  bool native_tools;
  std::vector<json> events;
};

const std::string kFull = "Hello, **world**!";

std::vector<json> content_events(const std::vector<std::string>& pieces) {
  std::vector<json> out;
  for (const auto& p : pieces) out.push_back(testkit::content_delta(p));
  return out;
}

const StreamPath kPaths[] = {
    // The thought before the marker never shows as answer text.
    {"TextFormatToolsOff", false, content_events({"Thought: I know this\nFinal Answer: Hel", "lo, ", "**wor", "ld**", "!"})},
    {"TextFormatToolsOn", true, content_events({"Thought: I know this\nFinal Answer: Hel", "lo, ", "**wor", "ld**", "!"})},
    // With native tool calls a model answers in plain text: all of it is the answer.
    {"PlainAnswerToolsOn", true, content_events({"Hel", "lo, ", "**wor", "ld**", "!"})},
    // Or it calls the final-answer tool, whose arguments stream in pieces.
    {"FinalAnswerToolCall", true,
     {testkit::tool_call_delta(0, "final_answer", "{\"answer\": \"Hel"), testkit::tool_call_delta(0, "", "lo, "),
      testkit::tool_call_delta(0, "", "**wor"), testkit::tool_call_delta(0, "", "ld**"),
      testkit::tool_call_delta(0, "", "!\", \"verification\": \"PASS\"}")}},
};

void PrintTo(const StreamPath& path, std::ostream* out) { *out << path.name; }

class AgentStreamPaths : public AgentStreamProcess, public ::testing::WithParamInterface<StreamPath> {};

INSTANTIATE_TEST_SUITE_P(EveryPath, AgentStreamPaths, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AgentStreamPaths, TheAnswerArrivesAsGrowingDeltasBetweenStatusAndTheFinalAnswer) {
  const StreamPath& path = GetParam();
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GE(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  use_paid_model(*page, {{"native_tools", path.native_tools}});
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  // The pieces come apart in time (longer than the agent's processing tick), so the answer grows
  // over several deltas.
  std::vector<json> stream = path.events;
  stream.push_back(testkit::usage_event(testkit::OpenRouterStub::usage(40, 12, 0.0001)));
  testkit::Reply reply = testkit::sse_reply(stream);
  reply.chunk_delay = 300ms;
  openrouter_.push(reply);
  const std::string full = kFull;

  json started = testing::invoke(*page, "start_agent_task", {{"prompt", "Say hello"}, {"chat", "c-stream"}});
  EXPECT_TRUE(started.is_null()) << started.dump();
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 30s))
      << testing::invoke(*page, "get_agent_state").dump() << output();
  json s = testing::invoke(*page, "get_agent_state");
  EXPECT_EQ(s["answer"], full);
  EXPECT_EQ(s["model"], "openai/gpt-4.1");

  // The provider was asked for a stream, with the tools exactly when native tool calls are on.
  auto requests = openrouter_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json()["stream"], true);
  EXPECT_EQ(requests[0].json().contains("tools"), path.native_tools);

  ASSERT_TRUE(testing::wait_until([&] { return events.seen("\"completed\""); }, 10s));
  events.stop();
  std::vector<json> evs = testing::stream_events(events.received(), "agent-event");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front()["kind"], "status");
  EXPECT_EQ(evs.front()["data"]["status"], "running");

  // Every delta carries the whole answer so far: each one a prefix of the full answer, longer
  // than the one before; the last delta is the whole answer and comes before the "answer" event.
  std::vector<std::string> deltas;
  std::ptrdiff_t last_delta = -1, answer_at = -1;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (evs[i]["kind"] == "delta") {
      ASSERT_TRUE(evs[i]["data"]["answer"].is_string()) << evs[i].dump();
      deltas.push_back(evs[i]["data"]["answer"]);
      last_delta = static_cast<std::ptrdiff_t>(i);
    }
    if (evs[i]["kind"] == "answer" && answer_at < 0) answer_at = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(deltas.size(), 2u) << events.received();
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    EXPECT_TRUE(full.starts_with(deltas[i])) << deltas[i];
    EXPECT_FALSE(deltas[i].empty());
    if (i > 0) {
      EXPECT_GT(deltas[i].size(), deltas[i - 1].size()) << deltas[i - 1] << " then " << deltas[i];
    }
  }
  EXPECT_EQ(deltas.back(), full);
  ASSERT_GE(answer_at, 0) << events.received();
  EXPECT_LT(last_delta, answer_at);
  EXPECT_GT(last_delta, 0);  // after the first status
  EXPECT_EQ(evs.back()["kind"], "status");
  EXPECT_EQ(evs.back()["data"]["status"], "completed");

  // The chat as the window stores it holds the full answer.
  json chat = {{"id", "c-stream"},
               {"title", "Say hello"},
               {"updated", 5},
               {"turns", json::array({{{"prompt", "Say hello"}, {"answer", s["answer"]}}})}};
  testing::invoke(*page, "save_chat", {{"chat", chat}});
  json listed = testing::invoke(*page, "list_chats");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["turns"][0]["answer"], full);
}

// A stream that ends with its body after the provider's finish reason, without the end mark, is
// a whole answer: one request, the answer, no wait to try again. One that ends before any finish
// reason broke off, and the turn says so.
TEST_F(AgentStreamProcess, AStreamEndingAfterItsFinishReasonIsWholeWithOrWithoutTheEndMark) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GE(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  use_paid_model(*page);
  auto waits = [&] {
    std::vector<std::string> out;
    for (const auto& step : testing::invoke(*page, "get_agent_steps"))
      if (step.value("kind", "") == "wait") out.push_back(step.value("output", ""));
    return out;
  };

  // The usage after the finish: as a piece without choices, or as one more choice with an empty
  // delta whose finish is null.
  const json usage = testkit::OpenRouterStub::usage(40, 12, 0.0001);
  const json after_finish[] = {testkit::usage_event(usage), testkit::late_usage_event(usage)};
  for (const json& last : after_finish) {
    SCOPED_TRACE(last.dump());
    const std::size_t asked = openrouter_.chat_requests().size();
    openrouter_.push(testkit::sse_reply({testkit::content_delta("Thought: I know this\nFinal Answer: Fine "),
                                         testkit::content_delta("answer."), testkit::finish_event("stop"), last},
                                        false));
    json started = testing::invoke(*page, "start_agent_task", {{"prompt", "Say fine"}, {"chat", "c-finish"}});
    ASSERT_TRUE(started.is_null()) << started.dump();
    ASSERT_TRUE(testing::wait_until([&] {
      const json state = testing::invoke(*page, "get_agent_state");
      return state["status"] == "completed" || !waits().empty();
    }, 60s)) << testing::invoke(*page, "get_agent_state").dump() << testing::invoke(*page, "get_agent_steps").dump();
    EXPECT_EQ(testing::invoke(*page, "get_agent_state")["answer"], "Fine answer.");
    EXPECT_EQ(openrouter_.chat_requests().size() - asked, 1u);
    ASSERT_TRUE(waits().empty()) << testing::invoke(*page, "get_agent_steps").dump();
  }

  // Cut before its finish reason: the turn reports the broken answer and waits to try again.
  openrouter_.push(testkit::sse_reply({testkit::content_delta("Thought: I know this\nFinal Answer: Half an ")}, false));
  json started = testing::invoke(*page, "start_agent_task", {{"prompt", "Say half"}, {"chat", "c-cut"}});
  ASSERT_TRUE(started.is_null()) << started.dump();
  ASSERT_TRUE(testing::wait_until([&] { return !waits().empty(); }, 60s)) << testing::invoke(*page, "get_agent_steps").dump();
  EXPECT_NE(waits().front().find("The answer broke off before it was complete."), std::string::npos) << waits().front();
  testing::invoke(*page, "cancel_agent_task");
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "cancelled"; }, 60s))
      << testing::invoke(*page, "get_agent_state").dump();
}

// What a delegate helper's paid model spends is the task's cost: the helper's call is made on a
// thread of its own, and the task's cost account travels there with the task's other values.
TEST_F(AgentStreamProcess, ADelegateHelpersPaidCallCountsInTheTasksCost) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GE(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  use_paid_model(*page, {{"subagent_model", "3:openai/gpt-4.1"}});
  // The lead pays 0.01 a call, the helper 0.25; each answer comes in the form it was asked for.
  openrouter_.on("POST", testkit::OpenRouterStub::kPath, [](const testkit::RecordedRequest& r) {
    const json body = r.json();
    const std::string system = body["messages"][0]["content"];
    std::size_t answers = 0;
    for (const auto& m : body["messages"])
      if (m["role"] == "assistant") ++answers;
    const bool helper = system.starts_with("You are a helper of VELK");
    const std::string text = helper         ? "Thought: found\nFinal Answer: The launch is on Tuesday."
                             : answers == 0 ? testing::react("delegate", "Find the day of the product launch")
                                            : "Thought: known\nFinal Answer: On Tuesday.";
    const json usage = testkit::OpenRouterStub::usage(40, 12, helper ? 0.25 : 0.01);
    if (body.value("stream", false)) return testkit::stream_text({text}, usage);
    return testkit::json_reply(testkit::chat_answer(text, usage));
  });

  testing::invoke(*page, "start_agent_task", {{"prompt", "When is the launch?"}, {"chat", "c-cost"}});
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 60s))
      << testing::invoke(*page, "get_agent_state").dump() << testing::invoke(*page, "get_agent_steps").dump();
  json s = testing::invoke(*page, "get_agent_state");
  EXPECT_EQ(s["answer"], "On Tuesday.");
  std::size_t helpers = 0;
  for (const auto& r : openrouter_.chat_requests())
    if (r.json()["messages"][0]["content"].get<std::string>().starts_with("You are a helper of VELK")) ++helpers;
  ASSERT_EQ(helpers, 1u) << testing::invoke(*page, "get_agent_steps").dump();
  EXPECT_NEAR(s["cost_usd"].get<double>(), 0.27, 1e-9) << s.dump();
}

}  // namespace
}  // namespace velk::app
