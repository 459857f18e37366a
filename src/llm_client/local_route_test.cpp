/*
 * Runs complete_local() against a stub Ollama server and checks both sides of the exchange: the
 * JSON body that goes out and the completion or error that comes back. A reply has to be queued
 * with push_chat() or push_show() before the call that is meant to use it, and the recorded
 * requests are read afterwards. Settings that live outside the client, such as the interface
 * language, the tool marks and the native-tools switch, are put into a known state before each
 * fixture test, since the expected messages are in English. The speed test at the end needs no
 * server and works on the averages kept by model name.
 */
#include "llm_client/complete.hpp"

#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "testkit/stub_server.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace velk::llm_client {
namespace {

using nlohmann::json;
using testkit::OllamaStub;

class LocalRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_language("en");
    reset_tool_marks();
    set_native_tools_enabled(true);
    // The blanks around the name are deliberate. The tests expect "qwen3:8b" in the body, the
    // completion and the errors, so the route has to trim the name before using it.
    config.local_model = " qwen3:8b ";
    config.ollama_base_url = stub.base_url();
  }
  ChatCompletionRequest request() {
    ChatCompletionRequest r;
    r.messages = {message_new("system", "s"), message_new("user", "u")};
    r.temperature = 0.5f;
    r.max_tokens = 16384;
    return r;
  }
  // GoogleTest builds a new fixture object for each test, so what a client has learned about a
  // model does not carry over to the next test.
  ModelClient client = new_limits_state();
  ModelConfig config;
  OllamaStub stub;
};

TEST_F(LocalRouteTest, SendsTheChatBodyAndReadsTheAnswer) {
  // 100 tokens in 2,000,000,000 ns, which is 2 s, make the 50 tokens per second expected below.
  // The think block must be gone from the returned text.
  stub.push_chat(testkit::json_reply(OllamaStub::chat_answer("<think>x</think>Hi there", std::nullopt, 100, 2'000'000'000)));
  config.local_unload_min = 15;
  ChatCompletionRequest r = request();
  r.messages[1].image = "UE5H";
  auto c = complete_local(client, config, r, std::nullopt);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->text, "Hi there");
  EXPECT_EQ(c->model, "qwen3:8b");
  EXPECT_EQ(c->cost_usd, 0.0);
  EXPECT_EQ(client.last_free_model(), "qwen3:8b");
  EXPECT_DOUBLE_EQ(*providers::measured_speed("qwen3:8b"), 50.0);

  json body = stub.chat_requests().at(0).json();
  EXPECT_EQ(body["model"], "qwen3:8b");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["keep_alive"], "15m");
  // The requested 16384 output tokens come out as 8192, the same figure as the context size. 0.5
  // has an exact float form, so comparing it with the double literal holds.
  EXPECT_EQ(body["options"], (json{{"temperature", 0.5}, {"num_ctx", 8192}, {"num_predict", 8192}}));
  EXPECT_EQ(body["messages"][1]["images"], json::array({"UE5H"}));
  EXPECT_FALSE(body["messages"][0].contains("images"));
  EXPECT_FALSE(body.contains("think"));
  EXPECT_FALSE(body.contains("tools"));
}

// The prompt's tokens come back as a remote route's do, so a task's token limit holds on the local
// route: the server's count of evaluated tokens, never less than the estimate of the whole prompt
// (its cache leaves out what the last call already evaluated).
TEST_F(LocalRouteTest, ReportsThePromptsTokens) {
  // Only a whole number above the estimate is taken over, as 5000 is. A missing count, a smaller
  // one, a string and a negative number all end at the estimate of 100.
  const struct {
    std::optional<json> evaluated;
    std::uint64_t expected;
  } cases[] = {{json(5000), 5000}, {std::nullopt, 100}, {json(3), 100}, {json("many"), 100}, {json(-4), 100}};
  for (const auto& c : cases) {
    json body = OllamaStub::chat_answer("ok");
    if (c.evaluated) body["prompt_eval_count"] = *c.evaluated;
    stub.push_chat(testkit::json_reply(body));
    ChatCompletionRequest r = request();
    // 300 + 100 characters estimated as 100 tokens is four characters to a token, counted over
    // both messages.
    r.messages = {message_new("system", std::string(300, 's')), message_new("user", std::string(100, 'u'))};
    auto done = complete_local(client, config, r, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->prompt_tokens, c.expected) << (c.evaluated ? c.evaluated->dump() : "none");
  }
}

TEST_F(LocalRouteTest, KeepAliveThinkAndNonFiniteTemperature) {
  // Zero minutes turns into the number -1, which Ollama takes as "keep the model loaded". Other
  // values become a string with a unit, so the JSON type differs as well.
  EXPECT_EQ(keep_alive_value(0), json(-1));
  EXPECT_EQ(keep_alive_value(5), json("5m"));
  // The answer text is empty and only the thinking is filled. The completion then falls back to
  // the trimmed thinking behind "Thought: " and is not reported as an empty response.
  stub.push_chat(testkit::json_reply(OllamaStub::chat_answer("", std::string("  plan  "), 7, 1000)));
  ChatCompletionRequest r = request();
  // JSON has no NaN, so the temperature has to arrive as null while the rest of the body stays
  // valid.
  r.temperature = std::nanf("");
  TaskValues tv;
  tv.think = true;
  // The think flag reaches complete_local() through this scope, not through an argument, so the
  // scope has to stay alive during the calls below.
  TaskScope scope(tv);
  auto c = complete_local(client, config, r, std::nullopt);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->text, "Thought: plan");
  json body = stub.chat_requests().at(0).json();
  EXPECT_TRUE(body["options"]["temperature"].is_null());
  EXPECT_EQ(body["think"], true);
  EXPECT_FALSE(providers::measured_speed("never-measured"));
  // An explicit think value wins over the task's.
  stub.push_chat(testkit::json_reply(OllamaStub::chat_answer("ok")));
  ASSERT_TRUE(complete_local(client, config, r, false));
  EXPECT_EQ(stub.chat_requests().at(1).json()["think"], false);
}

TEST_F(LocalRouteTest, Failures) {
  struct Case {
    const char* name;
    testkit::Reply reply;
    const char* code;
    std::optional<std::uint16_t> status;
    // Null skips the comparison of the text; only the code, status and model are then checked.
    const char* message;
  } cases[] = {
      {"missing model", testkit::json_reply({{"error", "model 'qwen3:8b' not found"}}, 404), "LOCAL_MODEL_MISSING", 404,
       "The local model qwen3:8b is not installed in Ollama."},
      {"server error", testkit::json_reply({{"error", "out of memory"}}, 500), "LOCAL_ERROR", 500,
       "Ollama error (HTTP 500): {\"error\":\"out of memory\"}"},
      {"not json", testkit::text_reply("<html>", 200), "INVALID_RESPONSE", 200, nullptr},
      {"empty", testkit::json_reply(OllamaStub::chat_answer("   ")), "EMPTY_RESPONSE", 200,
       "The local model returned an empty response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each case keeps its queued reply and its address apart from those of
    // the other cases.
    OllamaStub s;
    config.ollama_base_url = s.base_url();
    s.push_chat(c.reply);
    auto r = complete_local(client, config, request(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().model, "qwen3:8b");
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST_F(LocalRouteTest, ConfigurationAndRefusedConnection) {
  ModelConfig off = config;
  off.local_enabled = false;
  auto r = complete_local(client, off, request(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "LOCAL_UNAVAILABLE");
  EXPECT_EQ(r.error().message, "Local AI is switched off");
  // Switched off and without a model at once: the switch is looked at first, so the code stays
  // LOCAL_UNAVAILABLE and does not become LOCAL_MODEL_MISSING.
  off.local_model = "";
  EXPECT_EQ(complete_local(client, off, request(), std::nullopt).error().code, "LOCAL_UNAVAILABLE");
  ModelConfig none = config;
  // A name of blanks only counts as no name once trimmed, and the error then has no model to
  // report.
  none.local_model = "  ";
  r = complete_local(client, none, request(), std::nullopt);
  EXPECT_EQ(r.error().code, "LOCAL_MODEL_MISSING");
  EXPECT_FALSE(r.error().model);

  std::string dead;
  {
    // The stub is destroyed at the end of this block, which leaves an address where nothing
    // listens any more.
    OllamaStub gone;
    dead = gone.base_url();
  }
  ModelConfig down = config;
  down.ollama_base_url = dead;
  r = complete_local(client, down, request(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "LOCAL_UNAVAILABLE");
  EXPECT_EQ(r.error().message, "Ollama is not running (" + dead + "). Start it under Settings → AI → Local models.");
  // The switched-off and missing-model cases are decided before any request is sent, so the
  // fixture's server has seen none.
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(LocalRouteTest, NativeToolsOnlyForCapableModels) {
  TaskValues tv;
  // The tool's one required argument is "path". The call further down comes back with the bare
  // value a.txt as its input, not with a JSON object.
  tv.tools = make_tool_set({{"read", "", json{{"required", {"path"}}}}});
  TaskScope scope(tv);
  // /api/show fails: no tools, and the next call asks again.
  stub.push_show(testkit::text_reply("nope", 500));
  stub.push_chat(testkit::json_reply(OllamaStub::chat_answer("a")));
  ASSERT_TRUE(complete_local(client, config, request(), std::nullopt));
  EXPECT_FALSE(stub.chat_requests().back().json().contains("tools"));
  ASSERT_TRUE(complete_local(client, config, request(), std::nullopt));
  EXPECT_EQ(stub.show_requests().size(), 2u);

  OllamaStub capable;
  config.ollama_base_url = capable.base_url();
  capable.push_show(OllamaStub::show_reply({"completion", "tools"}));
  // Ollama sends a call's arguments as a JSON object, unlike the chat-completions form, where they
  // are a string holding JSON.
  json calls = json::array({{{"function", {{"name", "read"}, {"arguments", {{"path", "a.txt"}}}}}}});
  capable.push_chat(testkit::json_reply(OllamaStub::chat_answer("", std::nullopt, std::nullopt, std::nullopt, calls)));
  auto c = complete_local(client, config, request(), std::nullopt);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->text, "Action: read\nAction Input: a.txt");
  EXPECT_TRUE(capable.chat_requests().back().json().contains("tools"));
  EXPECT_EQ(capable.show_requests().at(0).json(), (json{{"model", "qwen3:8b"}}));
  // Learned once per model.
  ASSERT_TRUE(complete_local(client, config, request(), std::nullopt));
  EXPECT_EQ(capable.show_requests().size(), 1u);
}

// The first value is taken as it is, then a new one weighs 0.3: 10 * 0.7 + 20 * 0.3 = 13. The
// negative value and the NaN must leave the average alone. The model name is used by no other test
// here, because the averages are not tied to a client.
TEST(LocalSpeed, RunningAverage) {
  record_local_speed("speed-model", 10);
  record_local_speed("speed-model", 20);
  record_local_speed("speed-model", -1);
  record_local_speed("speed-model", std::nan(""));
  EXPECT_DOUBLE_EQ(*providers::measured_speed("speed-model"), 13.0);
}

}  // namespace
}  // namespace velk::llm_client
