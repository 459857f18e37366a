/*
 * Drives the Anthropic client in two ways: whole requests against a stub server, and the stream
 * reader fed by hand with bytes. The request tests queue a reply on the stub, call
 * anthropic_messages_request and check the answer or error it returns, some of them also the
 * request the stub recorded. Tools and the delta callback reach the call through task values held
 * by a TaskScope, not through arguments. The reader tests pass bytes to feed_anthropic_stream,
 * close with finish_anthropic_stream, and read text and fault from the AnthropicStream both calls
 * share.
 */
#include "llm_client/anthropic.hpp"

#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "net/endpoints.hpp"
#include "testkit/provider_stubs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velk::llm_client {
namespace {

using nlohmann::json;
using testkit::AnthropicStub;

class AnthropicTest : public ::testing::Test {
 protected:
  // Clears the tool marks before each test, so that what one test leaves behind cannot change the
  // next one's result.
  void SetUp() override { reset_tool_marks(); }
  ChatCompletionRequest request() {
    ChatCompletionRequest r;
    r.messages = {system_message("You are VELK.", 0), message_new("user", "Hi there")};
    return r;
  }
  // One tool with one required string argument. Tests that leave it out of the task values check
  // how a request and its answer look with no tools on offer.
  NativeToolSet tools() {
    return make_tool_set({{"shell", "Runs a command", json{{"properties", {{"cmd", {{"type", "string"}}}}},
                                                         {"required", {"cmd"}}}}});
  }
  AnthropicStub stub;
  // Declared after stub because it needs the stub's address. Members are destroyed in reverse
  // order, so the override also ends before the stub does.
  net::endpoints::ScopedOverride route{"anthropic", stub.base_url()};
  ModelClient client;
};

TEST_F(AnthropicTest, RequestBodyAndHeaders) {
  stub.push(testkit::json_reply(AnthropicStub::message({AnthropicStub::text_block("Hello")}, 12, 3)));
  // The blanks around the key are deliberate: the header checked below must carry the key without
  // them.
  auto answer = anthropic_messages_request("  sk-ant ", "claude-3-5-sonnet", client, request());
  ASSERT_TRUE(answer) << answer.error().message;
  auto got = stub.message_requests().at(0);
  EXPECT_EQ(got.header("x-api-key"), "sk-ant");
  EXPECT_EQ(got.header("anthropic-version"), "2023-06-01");
  // 0.30000001192092896 is the float 0.3 widened to double. The raw body is searched because this
  // pins the digits as they were sent, not just a number close to them.
  EXPECT_NE(got.body.find("\"temperature\":0.30000001192092896"), std::string::npos) << got.body;
  json body = got.json();
  EXPECT_EQ(body["model"], "claude-3-5-sonnet");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["system"], (json::array({{{"type", "text"}, {"text", "You are VELK."}}})));
  // The last message gets the extra cache mark on its last block.
  EXPECT_EQ(body["messages"].back()["content"].back()["cache_control"], (json{{"type", "ephemeral"}}));
  // No task scope is open here, so there is neither a tool set nor a delta callback. Both keys
  // must then be absent, not null or false.
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("stream"));

  ChatCompletionRequest big = request();
  big.max_tokens = 20000;
  // A request for 20000 tokens is cut to 16384, while the request above, which names no number,
  // got 4096.
  EXPECT_EQ(anthropic_request_body("m", big, std::nullopt)["max_tokens"], 16384);
  ChatCompletionRequest only_system;
  only_system.messages = {system_message("rules", 0)};
  // The system message moves to its own field, so nothing is left for messages; it must still be
  // an empty array, not missing.
  EXPECT_EQ(anthropic_request_body("m", only_system, std::nullopt)["messages"], json::array());
}

TEST_F(AnthropicTest, AnswersUsageAndFailures) {
  stub.push(testkit::json_reply(AnthropicStub::message(
      {json{{"type", "thinking"}, {"thinking", "hmm"}}, AnthropicStub::text_block("Hel"), AnthropicStub::text_block("lo")},
      12, 7, 3000, 0)));
  auto a = anthropic_messages_request("k", "m", client, request());
  ASSERT_TRUE(a);
  // The thinking block is left out, and the two text blocks are joined with nothing between them:
  // "Hel" and "lo" give "Hello".
  EXPECT_EQ(a->second, "Hello");
  EXPECT_EQ(a->first.prompt_tokens, 12u);
  // Cached tokens are counted apart: the prompt count above stays 12 and does not become 3012.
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
  // The HTTP exchange itself succeeded, so the error keeps status 200 although the body could not
  // be read.
  EXPECT_EQ(bad.error().status, 200);

  stub.push(testkit::error_reply(401, "invalid x-api-key"));
  auto denied = anthropic_messages_request("k", "m", client, request());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, "AUTH_INVALID");
  EXPECT_EQ(denied.error().model, "m");

  // Counted before the call, so that the last check can show that a key of blanks fails without a
  // request being sent.
  std::size_t sent = stub.message_requests().size();
  auto blank = anthropic_messages_request("   ", "m", client, request());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, "NO_API_KEY");
  EXPECT_EQ(blank.error().message, text("no_anthropic_key"));
  EXPECT_EQ(stub.message_requests().size(), sent);
}

TEST_F(AnthropicTest, ToolCallsBecomeTheAgentsTextForm) {
  TaskValues tv;
  // Having the tool set on offer is what makes the difference: a tool_use block without it ended
  // as EMPTY_RESPONSE in the test above.
  tv.tools = tools();
  TaskScope scope(tv);
  stub.push(testkit::json_reply(AnthropicStub::message(
      {AnthropicStub::text_block("Listing."), AnthropicStub::tool_use_block("shell", {{"cmd", "ls -la"}})}, 5, 5)));
  auto a = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(stub.message_requests().back().json()["tools"],
            (json::array({{{"name", "shell"}, {"description", "Runs a command"},
                           {"input_schema", {{"properties", {{"cmd", {{"type", "string"}}}}}, {"required", {"cmd"}}}}}})));
  // Only the tool's name and its argument are looked for, so the rest of the text form may change
  // without breaking this test.
  EXPECT_NE(a->second.find("Action: shell"), std::string::npos) << a->second;
  EXPECT_NE(a->second.find("ls -la"), std::string::npos) << a->second;
}

TEST_F(AnthropicTest, AStreamArrivesAsDeltasWithToolCalls) {
  std::vector<std::string> pieces;
  TaskValues tv;
  tv.tools = tools();
  // Setting this callback is what turns the request into a streamed one; the body is checked for
  // "stream": true below.
  tv.on_delta = [&](const std::string& p) { pieces.push_back(p); };
  TaskScope scope(tv);
  // The tool input is cut in the middle of a word: neither "{\"cmd\": \"ca" nor the rest is JSON
  // alone, so the reader has to join the pieces before it reads them.
  stub.push(AnthropicStub::stream({AnthropicStub::message_start(40, 1000), AnthropicStub::text_start(0),
                                   AnthropicStub::text_delta(0, "Let me "), AnthropicStub::text_delta(0, "look."),
                                   AnthropicStub::block_stop(0), AnthropicStub::tool_start(1, "shell"),
                                   AnthropicStub::json_delta(1, "{\"cmd\": \"ca"), AnthropicStub::json_delta(1, "t a.txt\"}"),
                                   AnthropicStub::block_stop(1), AnthropicStub::message_delta(25),
                                   AnthropicStub::message_stop()}));
  auto a = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(stub.message_requests().back().json()["stream"], true);
  // The network may join the two events into one read: the text arrives whole, as deltas.
  std::string streamed;
  for (const auto& p : pieces) streamed += p;
  EXPECT_FALSE(pieces.empty());
  // The tool call is not among the deltas. It shows up only in the final answer, checked next.
  EXPECT_EQ(streamed, "Let me look.");
  EXPECT_NE(a->second.find("Action: shell"), std::string::npos) << a->second;
  EXPECT_NE(a->second.find("cat a.txt"), std::string::npos) << a->second;
  EXPECT_EQ(a->first.prompt_tokens, 40u);
  EXPECT_EQ(a->first.cached_tokens, 1000u);
  // The 25 comes from the message_delta event near the end, while the prompt and cached counts
  // come from message_start.
  EXPECT_EQ(a->first.completion_tokens, 25u);

  // An error event in the stream is the provider's error.
  stub.push(AnthropicStub::stream({AnthropicStub::message_start(1),
                                   json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}}));
  auto failed = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "UPSTREAM_UNAVAILABLE");
}

// Frames one value as a server-sent event, closed by the blank line. The event name is a
// meaningless "x", so the reader has to go by the type inside the JSON.
std::string event(const json& value) { return "event: x\ndata: " + value.dump() + "\n\n"; }

// An event that does not read ends the answer with an error, and the text of the events before it
// has reached the caller, even when the network brought both in one read.
TEST_F(AnthropicTest, AnUnreadableEventEndsTheStreamAfterTheTextBeforeIt) {
  std::string streamed;
  TaskValues tv;
  tv.on_delta = [&](const std::string& p) { streamed += p; };
  TaskScope scope(tv);
  testkit::Reply reply;
  reply.content_type = "text/event-stream";
  reply.chunked = true;
  // Everything sits in one chunk. The fourth event lacks its closing brace; "Hello " before it
  // must be delivered, and the good "world" after it must not.
  reply.chunks = {event(AnthropicStub::message_start(3)) + event(AnthropicStub::text_start(0)) +
                  event(AnthropicStub::text_delta(0, "Hello ")) +
                  "data: {\"type\":\"content_block_delta\",\"index\":0\n\n" +
                  event(AnthropicStub::text_delta(0, "world")) + event(AnthropicStub::message_stop())};
  stub.push(reply);
  auto a = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, "INVALID_RESPONSE");
  EXPECT_EQ(streamed, "Hello ");
}

// The body's end ends the answer once the stop reason came, with or without the end event; a body
// that ends before it broke off.
TEST_F(AnthropicTest, AStreamIsWholeOnceItsStopReasonCame) {
  // Shared by all three cases: text has arrived, but neither a stop reason nor an end event.
  const std::string head = event(AnthropicStub::message_start(3)) + event(AnthropicStub::text_start(0)) +
                           event(AnthropicStub::text_delta(0, "Fine."));
  const struct {
    const char* name;
    std::string body;
    bool whole;
  } cases[] = {
      {"stop reason, no end event", head + event(AnthropicStub::message_delta(2)), true},
      {"stop reason and end event", head + event(AnthropicStub::message_delta(2)) + event(AnthropicStub::message_stop()), true},
      {"cut before the stop reason", head, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskValues tv;
    // An empty callback is enough to have the answer streamed; the deltas themselves do not matter
    // here.
    tv.on_delta = [](const std::string&) {};
    TaskScope scope(tv);
    testkit::Reply reply;
    reply.content_type = "text/event-stream";
    reply.chunks = {c.body};
    reply.chunked = true;
    stub.push(reply);
    auto a = anthropic_messages_request("k", "claude-x", client, request());
    ASSERT_EQ(a.has_value(), c.whole) << (a ? a->second : a.error().message);
    if (a) {
      EXPECT_EQ(a->second, "Fine.");
    } else {
      EXPECT_EQ(a.error().code, "NETWORK");
    }
  }
}

// German, Chinese and an emoji: characters of two, three and four bytes.
const std::string kWideText = "Grüße aus Köln – 你好，世界 🌍!";

std::string wide_stream() {
  // Byte 12 falls right after "Grüße aus ", where ü and ß take two bytes each. The cut has to lie
  // between characters, since dump() throws on a string that is not valid UTF-8.
  return event(AnthropicStub::message_start(3)) + event(AnthropicStub::text_start(0)) +
         event(AnthropicStub::text_delta(0, kWideText.substr(0, 12))) +
         event(AnthropicStub::text_delta(0, kWideText.substr(12))) + event(AnthropicStub::block_stop(0)) +
         event(AnthropicStub::message_delta(9)) + event(AnthropicStub::message_stop());
}

// Whatever the network's reads cut, every character arrives whole: the body split in two at every
// byte, and byte by byte.
TEST(AnthropicStreamReader, CharactersSplitAcrossReadsArriveWhole) {
  const std::string body = wide_stream();
  // Both ends are included: a cut at 0 or at body.size() feeds one empty piece, which must change
  // nothing.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    AnthropicStream st;
    std::string delivered = feed_anthropic_stream(st, std::string_view(body).substr(0, cut));
    delivered += feed_anthropic_stream(st, std::string_view(body).substr(cut));
    delivered += finish_anthropic_stream(st);
    ASSERT_FALSE(st.fault) << "cut at " << cut;
    ASSERT_EQ(st.text, kWideText) << "cut at " << cut;
    ASSERT_EQ(delivered, kWideText) << "cut at " << cut;
  }
  AnthropicStream st;
  std::string delivered;
  // The view covers the loop's own copy of one byte, gone after the pass, so the reader must keep
  // its own copy of an unfinished line.
  for (char c : body) delivered += feed_anthropic_stream(st, std::string_view(&c, 1));
  delivered += finish_anthropic_stream(st);
  EXPECT_EQ(delivered, kWideText);
  EXPECT_EQ(st.usage.completion_tokens, 9u);
}

// Faults of the stream reader: each ends the read with a fault (never a crash or a walk over
// provider JSON of any depth), and text that is truly broken is cleaned, not refused.
TEST(AnthropicStreamReader, Faults) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Valid JSON apart from its depth, so nothing but the nesting can make the reader refuse it.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(100'000, '}');
    return s;
  }();
  // The literal in the last row is split before its "c" because c is a hex digit and would
  // otherwise be read as part of the \xfe escape.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> fault;  // none: the read ends normally
    std::string text;
  } cases[] = {
      {"a 100,000-deep tool_use input in the block start",
       "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"name\":\"shell\","
       "\"input\":" + deep_object + "}}\n\n",
       "an event nested too deep", ""},
      {"a 100,000-deep error event", "data: {\"type\":\"error\",\"error\":" + deep + "}\n\n", "an event nested too deep", ""},
      {"a 100,000-deep tool input in pieces",
       event(AnthropicStub::tool_start(0, "shell")) + event(AnthropicStub::json_delta(0, deep.substr(0, 100'000))) +
           event(AnthropicStub::json_delta(0, deep.substr(100'000))),
       "a tool input nested too deep", ""},
      {"a line longer than the limit", "data: " + std::string(5000, 'x'), "stream line too long", ""},
      {"an event whose JSON never closes, between two good ones",
       event(AnthropicStub::text_delta(0, "a")) + "data: {\"type\":\"content_block_delta\",\"index\":0\n\n" +
           event(AnthropicStub::text_delta(0, "b")) + event(AnthropicStub::message_stop()),
       "an event of the stream is not JSON", ""},
      {"bytes that are no UTF-8", event(AnthropicStub::text_delta(0, "a")) + "data: {\"type\":\"content_block_delta\","
       "\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"b\xff\xfe" "c\"}}\n\n", std::nullopt, "ab\uFFFD\uFFFDc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicStream st;
    // The row with 5000 x has no line end, so its 5006 bytes stay an unfinished line above this
    // limit. The deep events are longer still, but their lines do end, and they are expected to
    // fail on depth.
    st.max_line = 4096;
    feed_anthropic_stream(st, c.body);
    finish_anthropic_stream(st);
    // Done before the faults are compared, so a fault set while feeding, finishing or taking the
    // calls counts alike.
    if (!st.fault) anthropic_stream_calls(st);
    EXPECT_EQ(st.fault, c.fault);
    if (!c.fault) {
      // Each of the two bad bytes becomes one U+FFFD, with the letters around them kept. Rows that
      // end in a fault do not have their text checked.
      EXPECT_EQ(st.text, c.text);
    }
  }
}

// The same bounds through a whole request: a deep tool input, streamed or not, is an unreadable
// answer; the client lives on.
TEST_F(AnthropicTest, DeepProviderJsonIsAnUnreadableAnswer) {
  // Built as text because a JSON value this deep is just what the client must not walk. It comes
  // to 600,001 bytes: five for each opening, the 1, and the closing braces.
  std::string deep_input;
  for (int i = 0; i < 100'000; ++i) deep_input += "{\"a\":";
  deep_input += "1" + std::string(100'000, '}');
  TaskValues tv;
  tv.tools = tools();
  TaskScope scope(tv);
  stub.push(testkit::text_reply(R"({"content":[{"type":"tool_use","name":"shell","input":)" + deep_input + "}]}", 200,
                                "application/json"));
  auto whole = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().code, "INVALID_RESPONSE");

  // Same tools plus a callback, opened as a scope within the first, so the second request takes
  // the streaming path.
  TaskValues streamed = tv;
  streamed.on_delta = [](const std::string&) {};
  TaskScope inner(streamed);
  testkit::Reply reply = testkit::text_reply(
      "data: " + json(AnthropicStub::message_start(1)).dump() + "\n\n" +
          R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"shell","input":)" +
          deep_input + "}}\n\n",
      200, "text/event-stream");
  stub.push(reply);
  auto stream = anthropic_messages_request("k", "claude-x", client, request());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code, "INVALID_RESPONSE");
}

}  // namespace
}  // namespace velk::llm_client
