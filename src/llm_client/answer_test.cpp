/*
 * Checks the answer readers against tables of inputs and expected results, then against single
 * bodies for errors, usage and deep nesting. The JSON is written inline and nothing goes over the
 * network. Tables stream the input into each failure message, so a broken row can be told from its
 * neighbours.
 */
#include "llm_client/answer.hpp"
#include "llm_client/errors.hpp"

#include "llm_client/texts.hpp"

#include <gtest/gtest.h>

namespace velk::llm_client {
namespace {

// Tags match letter for letter, so <THINK> and "<think >" stay visible. In
// <think>a</think>mid</thought>end the think pass takes a, then the thought pass finds a closing
// tag without an opening one and puts mid in front, which gives "mid\na".
TEST(Answer, ReasoningTagsSplit) {
  struct Case {
    const char* text;
    const char* visible;
    const char* reasoning;
    const char* reply;
  } cases[] = {
      {"<think>plan</think>Answer", "Answer", "plan", "Answer"},
      {"<think>only reasoning</think>", "", "only reasoning", "Thought: only reasoning"},
      {"<think>never closed", "", "never closed", "Thought: never closed"},
      {"plan</think>Answer", "Answer", "plan", "Answer"},
      {"<think>a</think><reasoning>b</reasoning>x", "x", "a\nb", "x"},
      {"<think>a</think>mid</thought>end", "end", "mid\na", "end"},
      {"<think>   </think>Answer", "Answer", "", "Answer"},
      {"<THINK>x</THINK> y", "<THINK>x</THINK> y", "", "<THINK>x</THINK> y"},
      {"<think >x</think >", "<think >x</think >", "", "<think >x</think >"},
      {"<think>a<think>b</think>c", "c", "a<think>b", "c"},
      {"<thinking>t</thinking>  ok ", "ok", "t", "ok"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto [visible, reasoning] = split_reasoning(c.text);
    EXPECT_EQ(visible, c.visible) << c.text;
    EXPECT_EQ(reasoning, c.reasoning) << c.text;
    EXPECT_EQ(strip_thought_prefix(c.text), c.reply) << c.text;
  }
}

// Covers white space after a closed block, which belongs to the tail, and inside an unclosed one,
// which belongs to the reasoning and gives no tail.
TEST(Answer, ReplyTailIsTheWhiteSpaceTheReplyLeavesOff) {
  struct Case {
    const char* text;
    const char* tail;
  } cases[] = {
      {"Action Input: a.md ::: x\n", "\n"},
      {"x\n  \n\n", "\n  \n\n"},
      {"<think>plan</think>Answer \t\r\n", " \t\r\n"},
      {"Answer<think>plan\n</think>\n", "\n"},
      {"Answer<think>never closed  \n", ""},
      {"<think>only reasoning</think>\n\n", ""},
      {"  \n", ""},
      {"Answer", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_tail(c.text), c.tail) << c.text;
    // Without reasoning blocks, the reply and its tail together end the text as it came.
    const std::string text = c.text, reply = strip_thought_prefix(c.text);
    // Inputs with tags are left out because a removed block can sit between reply and tail:
    // "Answer<think>plan\n</think>\n" gives "Answer" and "\n", which are not adjacent in the
    // input.
    if (text.find('<') == std::string::npos && !reply.empty()) EXPECT_TRUE(text.ends_with(reply + c.tail)) << c.text;
  }
  std::string tail;
  // The raw string keeps \n as two characters; the JSON parser turns them into line breaks.
  auto ok = parse_answer_body(R"({"choices":[{"message":{"content":"x ::: a\n\n"}}]})", "m", &tail);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "x ::: a");
  EXPECT_EQ(tail, "\n\n");
  // tail still holds "\n\n" from the call before, so the empty result below proves that it is
  // cleared. The line break after "why" belongs to the reasoning and is not reported.
  ok = parse_answer_body(R"({"choices":[{"message":{"content":null,"reasoning":"why\n"}}]})", "m", &tail);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "Thought: why");
  EXPECT_EQ(tail, "");
}

TEST(Answer, PlainBody) {
  // The last checks of this test compare English message text.
  set_ui_language("en");
  auto ok = parse_answer_body(R"({"choices":[{"message":{"content":"<think>p</think>Hi"}}]})", "m");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "Hi");
  auto why = parse_answer_body(R"({"choices":[{"message":{"content":null,"reasoning":"  why "}}]})", "m");
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "Thought: why");

  // The rows pin how errors are chosen: a null error still wins over content, a code given as a
  // string falls back to 502, and 65936 wraps to 400. reasoning_content is not a field the reader
  // looks at, so that body counts as empty.
  struct Bad {
    std::string body;
    const char* code;
    std::uint16_t status;
  } bad[] = {
      {R"({"error":null,"choices":[{"message":{"content":"x"}}]})", "UPSTREAM_UNAVAILABLE", 502},
      {R"({"error":{"code":429,"message":"slow"}})", "RATE_LIMITED", 429},
      {R"({"error":{"code":"429"}})", "UPSTREAM_UNAVAILABLE", 502},
      {R"({"error":{"code":65936}})", "BAD_REQUEST", 400},
      {R"({"choices":[]})", "EMPTY_RESPONSE", 200},
      {R"({})", "EMPTY_RESPONSE", 200},
      {R"({"choices":[{"message":{"content":"","reasoning_content":"hidden"}}]})", "EMPTY_RESPONSE", 200},
      {"", "INVALID_RESPONSE", 200},
      {"data: {}", "INVALID_RESPONSE", 200},
  };
  for (const auto& b : bad) {
    auto r = parse_answer_body(b.body, "m");
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().code, b.code) << b.body;
    EXPECT_EQ(r.error().status, b.status) << b.body;
    EXPECT_EQ(r.error().model, "m");
  }
  // 500 characters are more than the 200 the message quotes, so it must end in 200 of them and an
  // ellipsis. The start shows the strict reader's wording, not the exception's.
  std::string junk(500, 'z');
  auto r = parse_answer_body(junk, "m");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("The response is not valid JSON: expected value at line 1 column 1 — "))
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(" — " + std::string(200, 'z') + "\u2026"));
}

TEST(Answer, UsageRecord) {
  // Counts that are absent read as 0, but an absent cost or discount stays unset, so "free" and
  // "unknown" remain distinct.
  auto u = parse_usage(nlohmann::json::parse(
      R"({"usage":{"prompt_tokens":1200,"completion_tokens":80,"prompt_tokens_details":{"cached_tokens":1024}}})"));
  EXPECT_EQ(u.prompt_tokens, 1200u);
  EXPECT_EQ(u.completion_tokens, 80u);
  EXPECT_EQ(u.cached_tokens, 1024u);
  EXPECT_EQ(u.cache_write_tokens, 0u);
  EXPECT_FALSE(u.cost);
  EXPECT_FALSE(u.cache_discount);
  EXPECT_TRUE(u.reported);

  // Both places carry a discount; the top-level 0.0001 must win over 0.5.
  u = parse_usage(nlohmann::json::parse(
      R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"cost":0.00021,"cache_discount":0.5},"cache_discount":0.0001})"));
  EXPECT_DOUBLE_EQ(*u.cost, 0.00021);
  EXPECT_DOUBLE_EQ(*u.cache_discount, 0.0001);

  // Counts refuse 12.0 and "12", while cost accepts the integer 1. With no top-level discount, the
  // 2 inside usage is taken.
  u = parse_usage(nlohmann::json::parse(R"({"usage":{"prompt_tokens":12.0,"completion_tokens":"12","cost":1,"cache_discount":2}})"));
  EXPECT_EQ(u.prompt_tokens, 0u);
  EXPECT_EQ(u.completion_tokens, 0u);
  EXPECT_DOUBLE_EQ(*u.cost, 1.0);
  EXPECT_DOUBLE_EQ(*u.cache_discount, 2.0);

  u = parse_usage(nlohmann::json::parse(R"({"usage":{"prompt_tokens":-3}})"));
  EXPECT_EQ(u.prompt_tokens, 0u);
  // nullptr becomes a JSON null: lookups on it find nothing, yet the usage is still marked as
  // reported.
  u = parse_usage(nullptr);
  EXPECT_TRUE(u.reported);
  EXPECT_EQ(u.prompt_tokens, 0u);

  // reported starts out false, so the sum 10 + 5 + 2 = 17 applies; once it is set, prompt_tokens
  // stands alone.
  Usage messages_api;
  messages_api.prompt_tokens = 10;
  messages_api.cached_tokens = 5;
  messages_api.cache_write_tokens = 2;
  EXPECT_EQ(completion_prompt_tokens(messages_api), 17u);
  messages_api.reported = true;
  EXPECT_EQ(completion_prompt_tokens(messages_api), 10u);
}

TEST(Answer, BodiesNestedPastTheLimitAreUnreadableNotFatal) {
  // The brackets are balanced and the JSON is well formed, so depth alone makes it unreadable.
  // Recursive work such as dumping a value this deep could exhaust the stack.
  std::string deep = "{\"choices\":[{\"message\":{\"content\":\"x\",\"tool_calls\":";
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";
  deep += "}}]}";
  auto read = parse_answer_body(deep, "m");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "INVALID_RESPONSE");
  // As an error body it is shown as (cut) text.
  EXPECT_FALSE(error_body_message(deep).empty());
}

}  // namespace
}  // namespace velk::llm_client
