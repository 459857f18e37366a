#include "llm_client/stream_reader.hpp"

#include <gtest/gtest.h>

namespace velk::llm_client {
namespace {

TEST(StreamChunks, LinesAreHandledOnceWhenComplete) {
  StreamState st;
  EXPECT_EQ(feed_stream_chunk(st, "data: {\"choices\":[{\"delta\":{\"content\":\"Hel"), "");
  EXPECT_EQ(feed_stream_chunk(st, "lo\"}}]}\n\n"), "Hello");
  EXPECT_EQ(st.content, "Hello");
  EXPECT_TRUE(st.line_buffer.empty());
  // A last line without its line feed waits for the final "\n".
  EXPECT_EQ(feed_stream_chunk(st, "data:{\"choices\":[{\"delta\":{\"content\":\"!\"}}]}"), "");
  EXPECT_EQ(feed_stream_chunk(st, "\n"), "!");
}

TEST(StreamChunks, IgnoredLines) {
  StreamState st;
  std::string lines =
      "data: [DONE]\n"
      "data:[DONE]\n"
      "event: message\nid: 7\nretry: 100\n: keep-alive\n\n"
      "DATA: {\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n"
      "data: 42\n"
      "data: [\"an array\"]\n"
      "data:\n"
      "   data: {\"choices\":[{\"delta\":{\"content\":\"yes\"}}]}   \r\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r1\",\"reasoning_content\":\"ignored\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r2\"}}]}\n";
  EXPECT_EQ(feed_stream_chunk(st, lines), "yes");
  EXPECT_EQ(st.reasoning, "r1r2");
  EXPECT_FALSE(st.stream_error);
}

// An event that does not read loses a piece of the answer: the read ends there with a fault, and
// nothing after it is taken, whatever follows (good events, the end mark).
TEST(StreamChunks, AnUnreadableEventEndsTheRead) {
  const std::string good = "data: {\"choices\":[{\"delta\":{\"content\":\"Hello \"}}]}\n";
  const std::string after = "data: {\"choices\":[{\"delta\":{\"content\":\"world\"}}]}\ndata: [DONE]\n";
  const std::string damaged[] = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"big \"}\n",  // never closed
      "data: not json\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}}\n",  // one brace too many
      "data: " + std::string(200, '[') + std::string(200, ']') + "\n",  // nested past the limit
  };
  for (const auto& bad : damaged) {
    SCOPED_TRACE(bad.substr(0, 60));
    StreamState st;
    EXPECT_EQ(feed_stream_chunk(st, good + bad + after), "Hello ");
    ASSERT_TRUE(st.fault);
    EXPECT_FALSE(st.done);
    EXPECT_EQ(st.content, "Hello ");
    // Pieces that come later are not read either.
    EXPECT_EQ(feed_stream_chunk(st, after), "");
  }
}

TEST(StreamChunks, UsageAndErrors) {
  StreamState st;
  feed_stream_chunk(st, "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}\n");
  feed_stream_chunk(st, "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n");
  EXPECT_EQ(st.usage.prompt_tokens, 9u);
  EXPECT_EQ(st.usage.completion_tokens, 2u);
  feed_stream_chunk(st, "data: {\"error\":{\"code\":429}}\ndata: {\"error\":{\"code\":500}}\n");
  ASSERT_TRUE(st.stream_error);
  EXPECT_EQ(*st.stream_error, "{\"error\":{\"code\":500}}");
}

TEST(StreamChunks, InvalidUtf8IsReplaced) {
  StreamState st;
  std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"}}]}\n";
  EXPECT_EQ(feed_stream_chunk(st, line), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitize_utf8("ok ü \xC0\xAF"), "ok ü \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StreamChunks, OverlongLineIsAFault) {
  StreamState st;
  st.max_line = 1024;
  feed_stream_chunk(st, "data: " + std::string(600, 'x'));
  EXPECT_FALSE(st.fault);
  feed_stream_chunk(st, std::string(600, 'x'));
  ASSERT_TRUE(st.fault);
  EXPECT_LE(st.line_buffer.size(), 1300u);
  // Nothing more is taken in after a fault.
  feed_stream_chunk(st, std::string(10000, 'y'));
  EXPECT_LE(st.line_buffer.size(), 1300u);
}

// A finish reason finishes the answer until more of the answer comes: a later piece that only says
// it is not the last (an empty delta with "finish_reason": null, often beside the usage) keeps it.
TEST(StreamChunks, AFinishStaysAFinishUntilMoreOfTheAnswerComes) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"fine\"},\"finish_reason\":null}]}\n";
  const std::string stop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n";
  const std::string null_usage =
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":null}],\"usage\":{\"prompt_tokens\":5,"
      "\"completion_tokens\":2}}\n";
  const struct {
    const char* name;
    std::string lines;
    bool finished;
  } cases[] = {
      {"text only", text, false},
      {"text, then the finish", text + stop, true},
      {"finish, then an empty delta whose finish is null, with the usage", text + stop + null_usage, true},
      {"finish, then no choice at all", text + stop + "data: {\"choices\":[],\"usage\":{}}\n", true},
      {"finish, then an empty text", text + stop + "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n", true},
      {"finish, then more text", text + stop + text, false},
      {"finish, then reasoning", text + stop + "data: {\"choices\":[{\"delta\":{\"reasoning\":\"hm\"}}]}\n", false},
      {"finish, then a tool call",
       text + stop + "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"x\"}}]}}]}\n",
       false},
      {"text and its finish in one piece", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"length\"}]}\n",
       true},
      {"an empty finish reason", text + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"\"}]}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState st;
    feed_stream_chunk(st, c.lines);
    EXPECT_FALSE(st.fault);
    EXPECT_EQ(st.finished, c.finished);
  }
}

TEST(StreamChunks, HostileToolIndexIsAFault) {
  StreamState st;
  feed_stream_chunk(st,
                    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":4000000000,\"function\":{\"name\":\"x\"}}]}}]}\n");
  EXPECT_TRUE(st.fault);
  EXPECT_TRUE(st.fragments.empty());
}

}  // namespace
}  // namespace velk::llm_client
