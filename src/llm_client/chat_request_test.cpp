/*
 * Runs both request functions against local stub servers and checks the body and headers they
 * send, the events they emit, and the answer or error they return. A test queues replies on a
 * stub, sets task values through a TaskScope, makes the call, then inspects the recorded requests.
 * Time limits are scaled down in the fixture so that time-outs take fractions of a second. The
 * tests at the end need no server and check the rules for limits, model classes and waits
 * directly.
 */
#include "llm_client/chat_request.hpp"

#include "events/events.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "net/endpoints.hpp"
#include "testkit/stub_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace velk::llm_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::OpenAiStub;
using testkit::OpenRouterStub;
using testkit::Reply;

// Resets what earlier tests may have left behind: the UI language decides the error texts, and the
// tool marks and the native-tools switch decide whether tools are offered.
class ChatRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_language("en");
    reset_tool_marks();
    set_native_tools_enabled(true);
    HttpSettings h;
    h.head_unit = 50ms;  // 90 s -> 4.5 s, a short streamed call 16 s -> 0.8 s
    h.stream_idle = 3s;
    h.total = 10s;
    client.set_http(h);
    // The sink captures this fixture, so TearDown has to clear it before the object goes away.
    // Other events are ignored so that the tests can compare the list of call events exactly.
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex);
      if (name == "llm-event") seen.push_back(payload);
    });
  }
  void TearDown() override { events::clear_sink(); }

  // With the default text the two messages hold 14 characters, from which the expected limit of 16
  // seconds in several tests follows.
  ChatCompletionRequest request(std::string text = "Hello") {
    ChatCompletionRequest r;
    r.messages = {message_new("system", "You help."), message_new("user", std::move(text))};
    return r;
  }
  // Takes the mutex itself, so it must not be called while the test already holds it.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e["kind"]);
    return out;
  }

  ModelClient client = new_limits_state();
  OpenAiStub stub;
  std::mutex mutex;
  std::vector<json> seen;
};

// A tool set with a single tool, enough to make the request carry "tools" and to give the model
// something to call.
NativeToolSet write_tools() {
  return make_tool_set({{"write_file", "Writes a file",
                         json{{"type", "object"},
                              {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                              {"required", {"path"}}}}});
}

TEST_F(ChatRequestTest, StreamedDeltasReachTheCallbackInOrder) {
  Reply reply = testkit::stream_text({"Hel", "lo ", "wor", "ld"}, testkit::usage_json(12, 3));
  // Spaces the chunks out so that the reader sees more than one network read.
  reply.chunk_delay = 5ms;
  stub.push(reply);
  std::vector<std::string> deltas;
  TaskValues tv;
  tv.on_delta = [&](const std::string& d) { deltas.push_back(d); };
  // The request functions take the callback from the current task values, so the scope must be
  // alive during the call. Being declared after tv, it also ends before tv does.
  TaskScope scope(tv);
  auto answer = chat_completions_request(std::string("sk-1"), stub.chat_url(), "mistral-small", client, request());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->second, "Hello world");
  std::string joined;
  for (const auto& d : deltas) joined += d;
  EXPECT_EQ(joined, "Hello world");
  // Each network chunk gives one delta; chunks that arrive together come as one piece.
  EXPECT_TRUE(deltas.front().starts_with("Hel")) << deltas.front();
  // Reported usage stands.
  EXPECT_EQ(answer->first.prompt_tokens, 12u);
  EXPECT_EQ(answer->first.completion_tokens, 3u);
  EXPECT_TRUE(answer->first.reported);

  auto got = stub.chat_requests();
  ASSERT_EQ(got.size(), 1u);
  json body = got[0].json();
  EXPECT_EQ(body["stream"], true);
  // The stub's address is neither OpenAI's nor Gemini's built-in one, so the usage option is not
  // asked for, yet usage the server sends anyway is still read.
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["model"], "mistral-small");
  EXPECT_EQ(body["max_tokens"], 4096);
  // The request leaves the temperature unset, which is sent as an explicit null and not left out.
  EXPECT_TRUE(body["temperature"].is_null());
  EXPECT_EQ(got[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(got[0].has_header("X-VELK-Use"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"call", "called"}));
  // Locked only after kinds() has returned, since std::mutex cannot be locked twice by the same
  // thread.
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen[0]["model"], "mistral-small");
  // 2000 expected output plus (14 + 2) / 3 = 5 makes 2005, which adds 1 second to the base of 15.
  EXPECT_EQ(seen[0]["limit"], 16);
}

// The expected numbers are a quarter of the characters, rounded down: 4003 in the prompt give 1000
// and 41 in the reply give 10. The reported flag stays false so that callers can tell an estimate
// from a real count.
TEST_F(ChatRequestTest, StreamWithoutUsageIsEstimated) {
  stub.push(testkit::stream_text({std::string(41, 'a')}));
  TaskValues tv;
  tv.on_delta = [](const std::string&) {};
  TaskScope scope(tv);
  ChatCompletionRequest r;
  r.messages = {message_new("user", std::string(4003, 'q'))};
  auto answer = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first.prompt_tokens, 1000u);
  EXPECT_EQ(answer->first.completion_tokens, 10u);
  EXPECT_FALSE(answer->first.reported);
  // A missing key is allowed and leaves the header out, in contrast to a blank one.
  EXPECT_FALSE(stub.chat_requests()[0].has_header("Authorization"));
}

// The counts are judged one by one. The reported 500 stands, while the reported 0 for a reply that
// has text gives way to the estimate, 8 characters / 4 = 2. The usage still counts as reported.
TEST_F(ChatRequestTest, ReportedPromptCountWinsOverTheEstimate) {
  stub.push(testkit::stream_text({"12345678"}, json{{"prompt_tokens", 500}, {"completion_tokens", 0}}));
  TaskValues tv;
  tv.on_delta = [](const std::string&) {};
  TaskScope scope(tv);
  auto answer = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first.prompt_tokens, 500u);
  EXPECT_EQ(answer->first.completion_tokens, 2u);
  EXPECT_TRUE(answer->first.reported);
}

// When no content arrives, the joined and trimmed reasoning becomes the reply behind "Thought: ".
// The callback gets nothing, because reasoning deltas are not shown as reply text.
TEST_F(ChatRequestTest, ReasoningOnlyStreamBecomesAThought) {
  stub.push(testkit::sse_reply({testkit::reasoning_delta("  weigh "), testkit::reasoning_delta("options  ")}));
  TaskValues tv;
  std::vector<std::string> deltas;
  tv.on_delta = [&](const std::string& d) { deltas.push_back(d); };
  TaskScope scope(tv);
  auto answer = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, "Thought: weigh options");
  EXPECT_TRUE(deltas.empty());
}

// Both tags are cut in the middle by delta borders, so they can be recognised only in the joined
// text.
TEST_F(ChatRequestTest, ReasoningTagsAcrossDeltasAreSplitAtTheEnd) {
  stub.push(testkit::stream_text({"<thi", "nk>check the", " units</th", "ink>The answer", " is 4."}));
  std::string streamed;
  TaskValues tv;
  tv.on_delta = [&](const std::string& d) { streamed += d; };
  TaskScope scope(tv);
  auto answer = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, "The answer is 4.");
  // The window sees the text as it came; the reply is what remains after the split.
  EXPECT_EQ(streamed, "<think>check the units</think>The answer is 4.");
}

TEST_F(ChatRequestTest, OpenRouterReasoningFieldAnswersWhenContentIsEmpty) {
  OpenRouterStub router_stub;
  // Points the built-in OpenRouter address at the stub for as long as the object lives, so it must
  // outlive the request.
  net::endpoints::ScopedOverride o("openrouter", router_stub.base_url());
  router_stub.push(testkit::json_reply(OpenRouterStub::answer_with_reasoning("", "  think first  ")));
  auto answer = openrouter_request("k", "deepseek/deepseek-r1", client, request());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->second, "Thought: think first");
}

// No task scope is set, so there is no callback and the request takes the unstreamed path.
TEST_F(ChatRequestTest, InlineReasoningTagsSplitInPlainAnswers) {
  stub.push(testkit::json_reply(testkit::chat_answer("<think>plan</think>Answer", testkit::usage_json(3, 2))));
  auto answer = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, "Answer");
  EXPECT_EQ(answer->first.prompt_tokens, 3u);
  EXPECT_EQ(stub.chat_requests()[0].json()["stream"], false);
}

TEST_F(ChatRequestTest, NativeToolCallsRenderAsActions) {
  NativeToolSet tools = write_tools();
  TaskValues tv;
  tv.tools = tools;
  tv.on_delta = [](const std::string&) {};
  TaskScope scope(tv);
  // The arguments arrive in two fragments that belong together by index 0; the second carries no
  // name. Joined, they end in a stray comma before the closing brace, which the reader has to
  // tolerate. Text ahead of the call becomes the thought.
  stub.push(testkit::sse_reply({testkit::content_delta("I will write."),
                                testkit::tool_call_delta(0, "write_file", "{\"path\": \"a.txt\", "),
                                testkit::tool_call_delta(0, "", "\"content\": \"hi\",}")}));
  auto answer = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->second, "Thought: I will write.\nAction: write_file\nAction Input: a.txt ::: hi");
  json body = stub.chat_requests()[0].json();
  EXPECT_EQ(body["tool_choice"], "auto");
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "write_file");

  // The same in a plain answer.
  json plain = testkit::chat_answer("");
  plain["choices"][0]["message"]["tool_calls"] = json::array(
      {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "final_answer"}, {"arguments", "{\"answer\":\"42\"}"}}}}});
  stub.push(testkit::json_reply(plain));
  TaskValues plain_tv;
  plain_tv.tools = tools;
  // These task values have no delta callback, and the reply carries the call as a complete object.
  // A call named final_answer turns into a final answer line, not an action.
  TaskScope plain_scope(plain_tv);
  answer = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, "Final Answer: 42");
}

// The first reply is a 400 whose body mentions tools, which marks "weak-model" and triggers the
// second request. The mark outlasts the call, so the later call sends no tools from the start.
TEST_F(ChatRequestTest, ToolRefusalRetriesOnceWithoutTools) {
  TaskValues tv;
  tv.tools = write_tools();
  TaskScope scope(tv);
  stub.push(testkit::error_reply(400, "This model does not support tools"));
  stub.push(testkit::json_reply(testkit::chat_answer("Action: write_file\nAction Input: a ::: b")));
  auto answer = chat_completions_request(std::nullopt, stub.chat_url(), "weak-model", client, request());
  ASSERT_TRUE(answer) << answer.error().message;
  auto got = stub.chat_requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].json().contains("tools"));
  EXPECT_FALSE(got[1].json().contains("tools"));
  EXPECT_FALSE(got[1].json().contains("tool_choice"));
  EXPECT_FALSE(supports_native_tools("weak-model"));

  // Without tools offered the same refusal is just the provider's error.
  stub.push(testkit::error_reply(400, "This model does not support tools"));
  auto again = chat_completions_request(std::nullopt, stub.chat_url(), "weak-model", client, request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "BAD_REQUEST");
  // One more request and not two: with no tools offered, the refusal is not retried.
  EXPECT_EQ(stub.chat_requests().size(), 3u);
}

// The statuses come back unchanged next to their error code, and the wait is filled only where the
// header was sent. The 404 here is not taken for a tool refusal, because no tools are offered and
// the body does not mention them.
TEST_F(ChatRequestTest, ErrorStatusesMapWithTheirWait) {
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    const char* code;
    std::optional<std::uint64_t> wait;
  } cases[] = {
      {429, "2.3", "RATE_LIMITED", 3},
      {429, "0", "RATE_LIMITED", 1},
      {503, std::nullopt, "UPSTREAM_UNAVAILABLE", std::nullopt},
      {401, std::nullopt, "AUTH_INVALID", std::nullopt},
      {402, std::nullopt, "INSUFFICIENT_CREDITS", std::nullopt},
      {403, std::nullopt, "FORBIDDEN", std::nullopt},
      {404, std::nullopt, "MODEL_NOT_FOUND", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new stub per case keeps a reply left over from one case out of the next.
    OpenAiStub s;
    s.push(testkit::error_reply(c.status, "upstream says no", c.retry_after));
    auto r = chat_completions_request(std::nullopt, s.chat_url(), "m", client, request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << c.status;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().retry_after, c.wait) << c.status;
    // The provider's own text is appended to the message, so the user sees the upstream reason.
    EXPECT_TRUE(r.error().message.ends_with(" — Provider: upstream says no")) << r.error().message;
  }
}

// Whitespace is trimmed before the check, so three spaces count as no key. Neither a request nor a
// "call" event may happen, or the window would show a call that never started.
TEST_F(ChatRequestTest, BlankKeyFailsBeforeSending) {
  auto r = chat_completions_request(std::string("   "), stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NO_API_KEY");
  EXPECT_EQ(r.error().message, "No API key is stored for the selected provider.");
  EXPECT_EQ(r.error().model, "m");
  EXPECT_EQ(stub.request_count(), 0u);
  EXPECT_TRUE(kinds().empty());
}

TEST_F(ChatRequestTest, SlowHeadTimesOut) {
  Reply slow = testkit::stream_text({"late"});
  // Far beyond the limit of 16 units, which at 50 ms each is 0.8 seconds of real time.
  slow.head_delay = 60s;
  stub.push(slow);
  TaskValues tv;
  tv.on_delta = [](const std::string&) {};
  TaskScope scope(tv);
  auto r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TIMEOUT");
  // The message names the nominal limit in seconds, not the scaled time that the test waits.
  EXPECT_EQ(r.error().message, "Model call timed out: 16 s");
  // No response head arrived, so there is no HTTP status to report.
  EXPECT_FALSE(r.error().status);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"call", "called"}));
}

// The idle limit counts from one piece of data to the next, while the total limit must not touch
// streams at all. Both are set low here so that mixing them up would fail the second half.
TEST_F(ChatRequestTest, StalledStreamTimesOutButALongStreamDoesNot) {
  HttpSettings h = client.http();
  h.stream_idle = 300ms;
  h.total = 200ms;  // applies to unstreamed requests only
  client.set_http(h);
  TaskValues tv;
  std::string got;
  tv.on_delta = [&](const std::string& d) { got += d; };
  TaskScope scope(tv);

  Reply stalled = testkit::stream_text({"partial"}, std::nullopt);
  stalled.chunks.pop_back();  // no [DONE]
  stalled.stall = true;
  stub.push(stalled);
  auto r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TIMEOUT");
  // Text received before the stall has already reached the callback, even though the call as a
  // whole fails.
  EXPECT_EQ(got, "partial");

  // Pieces (and keep-alive comments) keep coming for longer than the unstreamed total limit and
  // than the idle limit in sum: no time-out.
  Reply slow = testkit::stream_text({"a", "b", "c", "d", "e", "f"});
  // With the two comments there are at least eight chunks 60 ms apart, over 400 ms in sum. That
  // exceeds the total limit of 200 ms and the idle limit of 300 ms, while each single gap stays
  // well below the latter.
  slow.chunks.insert(slow.chunks.begin() + 3, {": keep-alive\n\n", ": keep-alive\n\n"});
  slow.chunk_delay = 60ms;
  stub.push(slow);
  got.clear();
  auto ok = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->second, "abcdef");
}

// The head arrives and the body stops halfway, so the head limit is already met and the total
// limit has to end the call. Its 300 ms also lie well below the 4.5 seconds that an unstreamed
// head may take here.
TEST_F(ChatRequestTest, UnstreamedRequestHasATotalLimit) {
  HttpSettings h = client.http();
  h.total = 300ms;
  client.set_http(h);
  Reply stalled;
  stalled.chunked = true;
  stalled.chunks = {"{\"choices\":"};
  stalled.stall = true;
  stub.push(stalled);
  auto r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TIMEOUT");
  EXPECT_TRUE(r.error().message.starts_with("Model call timed out: ")) << r.error().message;
}

// The HTTP status is 200 in all three cases, so the outcome depends on the stream's content. A
// numeric error code is used as the status, even after some text has arrived.
TEST_F(ChatRequestTest, StreamErrorEventDecides) {
  stub.push(testkit::sse_reply({testkit::content_delta("partial"), json{{"error", {{"code", 429}, {"message", "slow down"}}}}}));
  TaskValues tv;
  tv.on_delta = [](const std::string&) {};
  TaskScope scope(tv);
  auto r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "RATE_LIMITED");
  EXPECT_EQ(r.error().status, 429);

  // A code that is not a number cannot serve as a status, and 502 stands in for it.
  stub.push(testkit::sse_reply({json{{"error", {{"code", "overloaded"}}}}}));
  r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 502);

  // A stream without any content is an error of its own and keeps the real HTTP status of 200.
  stub.push(testkit::sse_reply({}));
  r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "EMPTY_RESPONSE");
  EXPECT_EQ(r.error().status, 200);
}

TEST_F(ChatRequestTest, HostileStreamsEndInAnError) {
  TaskValues tv;
  tv.on_delta = [](const std::string&) {};
  tv.tools = write_tools();
  TaskScope scope(tv);
  // The index comes from the server, so a huge one has to be refused and not used as a position in
  // a list of calls.
  stub.push(testkit::sse_reply({testkit::tool_call_delta(2'000'000'000, "x", "{}")}));
  auto r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "INVALID_RESPONSE");

  HttpSettings h = client.http();
  h.max_stream_line = 64 * 1024;
  client.set_http(h);
  Reply endless;
  endless.content_type = "text/event-stream";
  endless.chunked = true;
  // 64 chunks of 4096 bytes are 262144 bytes in one line, four times the limit of 65536 set above.
  // The reader has to give up on the line instead of collecting it.
  for (int i = 0; i < 64; ++i) endless.chunks.push_back(std::string(4096, 'x'));  // no line feed ever
  stub.push(endless);
  r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "INVALID_RESPONSE");
}

// The override makes the first stub's address the built-in OpenAI one; the second stub has another
// address and gets the same request. Only the first may see the reasoning fields. Both answer with
// plain JSON although a stream was requested, and that has to be accepted too.
TEST_F(ChatRequestTest, OpenAiReasoningCaseOnlyOnTheBuiltInAddress) {
  net::endpoints::ScopedOverride openai("openai", stub.base_url());
  stub.push(testkit::json_reply(testkit::chat_answer("ok")));
  ChatCompletionRequest r = request();
  r.temperature = 0.3f;
  r.max_tokens = 100000;
  TaskValues tv;
  tv.effort = "high";
  tv.on_delta = [](const std::string&) {};
  TaskScope scope(tv);
  ASSERT_TRUE(chat_completions_request(std::nullopt, stub.chat_url(), "o3-mini", client, r));
  json body = stub.chat_requests().back().json();
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_EQ(body["max_completion_tokens"], 16384);
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));

  OpenAiStub other;
  other.push(testkit::json_reply(testkit::chat_answer("ok")));
  ASSERT_TRUE(chat_completions_request(std::nullopt, other.chat_url(), "o3-mini", client, r));
  body = other.chat_requests().back().json();
  // The float 0.3f has to appear as exactly 0.3, without the extra digits of a widened float.
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_FALSE(body.contains("reasoning_effort"));
  EXPECT_FALSE(body.contains("stream_options"));
}

// Sets every input that shapes the provider block, so the whole object can be compared at once. An
// unexpected extra field would fail the test as well.
TEST_F(ChatRequestTest, OpenRouterBodyAndHeaders) {
  OpenRouterStub router_stub;
  ::setenv("VELK_OPENROUTER_CHAT_URL", router_stub.chat_url().c_str(), 1);
  ModelConfig cfg;
  cfg.openrouter_max_price_factor = 1.5;
  cfg.openrouter_order = {"anthropic", "openai"};
  client.set_config(cfg);
  {
    // The block ends the lock before the request, which takes the same mutex for its price lookup.
    std::lock_guard lock(client.state().catalogue_mutex);
    client.state().catalogue.openrouter_paid = {{"anthropic/claude-sonnet-4", "Sonnet", 0, 0.15, 0.6, 0}};
  }
  Reply reply = testkit::stream_text({"Hi"}, OpenRouterStub::usage(100, 5, 0.0021, 64));
  router_stub.push(reply);
  TaskValues tv;
  tv.on_delta = [](const std::string&) {};
  tv.private_task = true;
  tv.session_id = "s-1";
  TaskScope scope(tv);
  ChatCompletionRequest r;
  r.messages = {message_new("system", "sys"), message_new("user", "question")};
  auto answer = openrouter_request("or-key", "anthropic/claude-sonnet-4", client, r);
  ::unsetenv("VELK_OPENROUTER_CHAT_URL");
  // Checked only after the environment variable is cleared, because a failing ASSERT leaves the
  // test at once and would carry the stub's address into later tests.
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_DOUBLE_EQ(*answer->first.cost, 0.0021);
  EXPECT_EQ(answer->first.cached_tokens, 64u);

  auto got = router_stub.chat_requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer or-key");
  EXPECT_EQ(got[0].header("X-Title"), "VELK Agent");
  EXPECT_FALSE(got[0].header("HTTP-Referer").empty());
  json body = got[0].json();
  EXPECT_EQ(body["usage"], (json{{"include", true}}));
  EXPECT_EQ(body["stream"], true);
  // OpenRouter is asked for usage through its "usage" field, so the OpenAI-style option stays out
  // even when streaming.
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["session_id"], "s-1");
  // The model id holds none of the thinking markers.
  EXPECT_FALSE(body.contains("reasoning"));
  // "deny" comes from the private task and "price" from the default configuration. The caps are
  // the catalogue prices times 1.5: 0.15 gives 0.225 and 0.6 gives 0.9.
  json want_provider = {{"allow_fallbacks", true},
                        {"sort", "price"},
                        {"order", {"anthropic", "openai"}},
                        {"data_collection", "deny"},
                        {"max_price", {{"prompt", 0.225}, {"completion", 0.9}}}};
  EXPECT_EQ(body["provider"], want_provider);
  // The last message of a cache-capable model carries the mark.
  EXPECT_TRUE(body["messages"][1]["content"][0].contains("cache_control"));
}

// With sorting off, factor 0 and no order or ignore list, just the fallback permission remains.
// The model is a thinking one by its "-r1", so an effort is sent, "medium" when the task sets
// none.
TEST_F(ChatRequestTest, OpenRouterPlainDefaults) {
  OpenRouterStub router_stub;
  net::endpoints::ScopedOverride o("openrouter", router_stub.base_url());
  ModelConfig cfg;
  cfg.openrouter_cheapest = false;
  cfg.openrouter_max_price_factor = 0;
  client.set_config(cfg);
  router_stub.push(testkit::json_reply(testkit::chat_answer("fine")));
  auto answer = openrouter_request("k", "deepseek/deepseek-r1:free", client, request());
  ASSERT_TRUE(answer);
  json body = router_stub.chat_requests()[0].json();
  EXPECT_EQ(body["provider"], (json{{"allow_fallbacks", true}}));
  EXPECT_EQ(body["reasoning"], (json{{"effort", "medium"}}));
  EXPECT_FALSE(body.contains("session_id"));
  EXPECT_EQ(body["stream"], false);
  // This model gets no cache mark, so the content stays a plain string and is not split into
  // parts.
  EXPECT_TRUE(body["messages"][1]["content"].is_string());
}

// Sends three requests to one address: with task values while the plan is active, without them,
// and after the plan is switched off. The address stays the same, so the differences come from the
// plan state and the task values alone.
TEST_F(ChatRequestTest, HostedPlanAddressCarriesUseAndPurpose) {
  std::string base = stub.base_url();
  hosted::set_plan_source([base] {
    hosted::PlanSnapshot plan;
    plan.base_url = base;
    plan.providers = {"openai"};
    plan.access_token = "plan-token";
    return plan;
  });
  hosted::set_plan_active(true);
  stub.push(testkit::json_reply(testkit::chat_answer("ok")));
  {
    TaskValues tv;
    tv.use = "code";
    tv.purpose = "team";
    TaskScope scope(tv);
    ASSERT_TRUE(chat_completions_request(std::string("k"), stub.chat_url(), "m", client, request()));
  }
  ASSERT_TRUE(chat_completions_request(std::string("k"), stub.chat_url(), "m", client, request()));
  // From here on the stub's address is no longer the plan's, so the user's own key and no plan
  // headers are expected.
  hosted::set_plan_active(false);
  ASSERT_TRUE(chat_completions_request(std::string("k"), stub.chat_url(), "m", client, request()));
  // The plan source is set through a free function and is not part of the fixture, so it is
  // removed before later tests run.
  hosted::set_plan_source(nullptr);
  auto got = stub.chat_requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header("X-VELK-Use"), "code");
  EXPECT_EQ(got[0].header("X-VELK-Purpose"), "team");
  EXPECT_EQ(got[1].header("X-VELK-Use"), "chat");
  EXPECT_FALSE(got[1].has_header("X-VELK-Purpose"));
  EXPECT_FALSE(got[2].has_header("X-VELK-Use"));
  // The plan's address sees only the plan's credential, never the user's own key.
  EXPECT_EQ(got[0].header("authorization"), "Bearer plan-token");
  EXPECT_EQ(got[1].header("authorization"), "Bearer plan-token");
  EXPECT_EQ(got[2].header("authorization"), "Bearer k");
}

// The stream stalls after its first text, and the callback asks for the stop from inside the call.
// The code NETWORK shows that the stop ended it; running into the idle limit of 3 seconds would
// give TIMEOUT.
TEST_F(ChatRequestTest, StopTokenEndsAStalledStream) {
  Reply stalled = testkit::stream_text({"part"}, std::nullopt);
  stalled.chunks.pop_back();
  stalled.stall = true;
  stub.push(stalled);
  std::stop_source source;
  TaskValues tv;
  tv.stop = source.get_token();
  tv.on_delta = [&](const std::string&) { source.request_stop(); };  // the user cancels once text shows
  TaskScope scope(tv);
  auto r = chat_completions_request(std::nullopt, stub.chat_url(), "m", client, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NETWORK");
}

// For the first case, max_tokens counts as at most 2000, and 3000 characters add 1000, so 35 +
// 3000 / 2000 = 36. The million characters would come to 182 seconds and meet the cap of 60.
TEST(ChatRequestRules, HeadLimits) {
  std::vector<ChatMessage> msgs = {message_new("user", std::string(3000, 'x'))};
  EXPECT_EQ(head_limit_secs(msgs, 8000, "deepseek-r1", true), 36u);
  EXPECT_EQ(head_limit_secs(msgs, 8000, "deepseek-r1", false), 90u);
  EXPECT_EQ(head_limit_secs({message_new("user", "hi")}, std::nullopt, "gpt-4o", true), 16u);
  std::vector<ChatMessage> huge = {message_new("user", std::string(1'000'000, 'x'))};
  EXPECT_EQ(head_limit_secs(huge, std::nullopt, "m", true), 60u);
  ChatMessage pic = message_new("user", "");
  pic.image = "x";
  // Two images add 2200 to the 100 expected tokens, and integer division leaves 1 extra second.
  EXPECT_EQ(head_limit_secs({pic, pic}, 100, "m", true), 15u + (100 + 2200) / 2000);
}

// The two classes treat a vendor prefix differently: "openai/o3" is no OpenAI reasoning model,
// while "openai/o3-mini" is a thinking model. Matching ignores case in ids and error bodies alike.
TEST(ChatRequestRules, ModelClasses) {
  for (const char* m : {"o1", "O3-mini", "o4-mini", "gpt-5", "gpt-5-mini"}) EXPECT_TRUE(is_openai_reasoning_model(m)) << m;
  EXPECT_FALSE(is_openai_reasoning_model("gpt-4o"));
  EXPECT_FALSE(is_openai_reasoning_model("gpt-"));
  EXPECT_FALSE(is_openai_reasoning_model("openai/o3"));
  for (const char* m : {"openai/o3-mini", "deepseek/deepseek-r1", "qwq-32b", "x-thinking", "magistral-small", "openai/gpt-oss-120b"})
    EXPECT_TRUE(is_thinking_model(m)) << m;
  EXPECT_FALSE(is_thinking_model("openai/gpt-4o"));
  EXPECT_TRUE(is_tool_rejection(422, "Function_Call unsupported"));
  EXPECT_FALSE(is_tool_rejection(500, "tool"));
  EXPECT_FALSE(is_tool_rejection(400, "bad json"));
  EXPECT_EQ(body_max_tokens(100000), 16384u);
  EXPECT_EQ(body_max_tokens(std::nullopt), 4096u);
}

TEST(ChatRequestRules, RetryAfter) {
  // A fixed current time makes the reset cases exact and independent of the system clock.
  const std::int64_t now = 1'700'000'000'000;
  // The cases cover rounding up for retry-after, the minimum of 1 second, and the fall-back from a
  // date to the reset header. Reset values come as milliseconds, as seconds and with a plus sign;
  // 5500 ms ahead rounds down to 5. Text that is no number gives no wait at all.
  struct Case {
    net::Headers headers;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {{{"Retry-After", "2.3"}}, 3},
      {{{"retry-after", " 0 "}}, 1},
      {{{"Retry-After", "nan"}}, 1},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"x-ratelimit-reset", std::to_string(now + 1500)}}, 1},
      {{{"x-ratelimit-reset", std::to_string(now / 1000 + 30)}}, 30},
      {{{"x-ratelimit-reset", "+" + std::to_string(now + 5500)}}, 5},
      {{{"x-ratelimit-reset", "soon"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_secs(c.headers, now), c.want);
}

}  // namespace
}  // namespace velk::llm_client
