#include "llm_client/anthropic.hpp"

#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "net/endpoints.hpp"
#include "testkit/provider_stubs.hpp"

#include <gtest/gtest.h>

namespace velk::llm_client {
namespace {

using nlohmann::json;
using testkit::AnthropicStub;

class AnthropicTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_tool_marks(); }
  ChatCompletionRequest request() {
    ChatCompletionRequest r;
    r.messages = {system_message("You are VELK.", 0), message_new("user", "Hi there")};
    return r;
  }
  NativeToolSet tools() {
    return make_tool_set({{"shell", "Runs a command", json{{"properties", {{"cmd", {{"type", "string"}}}}},
                                                         {"required", {"cmd"}}}}});
  }
  AnthropicStub stub;
  net::endpoints::ScopedOverride route{"anthropic", stub.base_url()};
  ModelClient client;
};

TEST_F(AnthropicTest, RequestBodyAndHeaders) {
  stub.push(testkit::json_reply(AnthropicStub::message({AnthropicStub::text_block("Hello")}, 12, 3)));
  auto answer = anthropic_messages_request("  sk-ant ", "claude-3-5-sonnet", client, request());
  ASSERT_TRUE(answer) << answer.error().message;
  auto got = stub.message_requests().at(0);
  EXPECT_EQ(got.header("x-api-key"), "sk-ant");
  EXPECT_EQ(got.header("anthropic-version"), "2023-06-01");
  EXPECT_NE(got.body.find("\"temperature\":0.30000001192092896"), std::string::npos) << got.body;
  json body = got.json();
  EXPECT_EQ(body["model"], "claude-3-5-sonnet");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["system"], (json::array({{{"type", "text"}, {"text", "You are VELK."}}})));
  // The last message gets the extra cache mark on its last block.
  EXPECT_EQ(body["messages"].back()["content"].back()["cache_control"], (json{{"type", "ephemeral"}}));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("stream"));

  ChatCompletionRequest big = request();
  big.max_tokens = 20000;
  EXPECT_EQ(anthropic_request_body("m", big, std::nullopt)["max_tokens"], 16384);
  ChatCompletionRequest only_system;
  only_system.messages = {system_message("rules", 0)};
  EXPECT_EQ(anthropic_request_body("m", only_system, std::nullopt)["messages"], json::array());
}

TEST_F(AnthropicTest, AnswersUsageAndFailures) {
  stub.push(testkit::json_reply(AnthropicStub::message(
      {json{{"type", "thinking"}, {"thinking", "hmm"}}, AnthropicStub::text_block("Hel"), AnthropicStub::text_block("lo")},
      12, 7, 3000, 0)));
  auto a = anthropic_messages_request("k", "m", client, request());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, "Hello");
  EXPECT_EQ(a->first.prompt_tokens, 12u);
  EXPECT_EQ(a->first.cached_tokens, 3000u);
  EXPECT_FALSE(a->first.reported);

  // A tool call without a tool set on offer leaves no text.
  stub.push(testkit::json_reply(AnthropicStub::message({AnthropicStub::tool_use_block("shell", {{"cmd", "ls"}})}, 1, 1)));
  auto empty = anthropic_messages_request("k", "m", client, request());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "EMPTY_RESPONSE");
  EXPECT_EQ(empty.error().message, text("anthropic_empty"));

  stub.push(testkit::text_reply("not json", 200, "application/json"));
  auto bad = anthropic_messages_request("k", "m", client, request());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "INVALID_RESPONSE");
  EXPECT_EQ(bad.error().status, 200);

  stub.push(testkit::error_reply(401, "invalid x-api-key"));
  auto denied = anthropic_messages_request("k", "m", client, request());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, "AUTH_INVALID");
  EXPECT_EQ(denied.error().model, "m");

  std::size_t sent = stub.message_requests().size();
  auto blank = anthropic_messages_request("   ", "m", client, request());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, "NO_API_KEY");
  EXPECT_EQ(blank.error().message, text("no_anthropic_key"));
  EXPECT_EQ(stub.message_requests().size(), sent);
}

TEST_F(AnthropicTest, ToolCallsBecomeTheAgentsTextForm) {
  TaskValues tv;
  tv.tools = tools();
  TaskScope scope(tv);
  stub.push(testkit::json_reply(AnthropicStub::message(
      {AnthropicStub::text_block("Listing."), AnthropicStub::tool_use_block("shell", {{"cmd", "ls -la"}})}, 5, 5)));
  auto a = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(stub.message_requests().back().json()["tools"],
            (json::array({{{"name", "shell"}, {"description", "Runs a command"},
                           {"input_schema", {{"properties", {{"cmd", {{"type", "string"}}}}}, {"required", {"cmd"}}}}}})));
  EXPECT_NE(a->second.find("Action: shell"), std::string::npos) << a->second;
  EXPECT_NE(a->second.find("ls -la"), std::string::npos) << a->second;
}

TEST_F(AnthropicTest, AStreamArrivesAsDeltasWithToolCalls) {
  std::vector<std::string> pieces;
  TaskValues tv;
  tv.tools = tools();
  tv.on_delta = [&](const std::string& p) { pieces.push_back(p); };
  TaskScope scope(tv);
  stub.push(AnthropicStub::stream({AnthropicStub::message_start(40, 1000), AnthropicStub::text_start(0),
                                   AnthropicStub::text_delta(0, "Let me "), AnthropicStub::text_delta(0, "look."),
                                   AnthropicStub::block_stop(0), AnthropicStub::tool_start(1, "shell"),
                                   AnthropicStub::json_delta(1, "{\"cmd\": \"ca"), AnthropicStub::json_delta(1, "t a.txt\"}"),
                                   AnthropicStub::block_stop(1), AnthropicStub::message_delta(25),
                                   AnthropicStub::message_stop()}));
  auto a = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(stub.message_requests().back().json()["stream"], true);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Let me ", "look."}));
  EXPECT_NE(a->second.find("Action: shell"), std::string::npos) << a->second;
  EXPECT_NE(a->second.find("cat a.txt"), std::string::npos) << a->second;
  EXPECT_EQ(a->first.prompt_tokens, 40u);
  EXPECT_EQ(a->first.cached_tokens, 1000u);
  EXPECT_EQ(a->first.completion_tokens, 25u);

  // An error event in the stream is the provider's error.
  stub.push(AnthropicStub::stream({AnthropicStub::message_start(1),
                                   json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}}));
  auto failed = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "UPSTREAM_UNAVAILABLE");
}

}  // namespace
}  // namespace velk::llm_client
