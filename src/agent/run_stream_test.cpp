// The streamed answer of whole chat-agent runs with native tool calls: the model is a paid
// OpenAI-compatible route on loopback that answers with server-sent events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/run.hpp"
#include "agent/run_harness.hpp"
#include "net/endpoints.hpp"
#include "testkit/stub_server.hpp"

namespace velk::agent {
namespace {

using namespace std::chrono_literals;

// A model may write a few words before it calls a tool. They stream as the answer while they come
// (nothing yet says they are not); once the call shows them to be a thought, the page is told to let
// them go before the tool runs, and the real answer streams in their place.
TEST_F(RunHarness, WordsBeforeANativeToolCallAreTakenBackBeforeTheAnswerStreams) {
  testkit::OpenAiStub openai;
  net::endpoints::ScopedOverride route{"openai", openai.base_url()};
  auto cfg = client_.config();
  cfg.api_keys = {{"openai", "sk-oa"}};
  paid_openai(cfg);
  client_.set_config(cfg);
  settings_.native_tools = true;
  settings_.chat_model = "3:openai/gpt-4.1";

  const std::string before = "Let me read the note.";
  const std::string answer = "The note is not there.";
  testkit::Reply first = testkit::sse_reply({testkit::content_delta("Let me read"), testkit::content_delta(" the note."),
                                             testkit::tool_call_delta(0, "read_file", R"({"path": "note.txt"})")});
  first.chunk_delay = 100ms;
  openai.push(first);
  openai.push(testkit::sse_reply({testkit::content_delta(answer)}));
  start("What does the note say?");
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(status_copy(agent_).answer, answer);
  ASSERT_EQ(openai.chat_requests().size(), 2u);

  std::vector<std::string> deltas;
  for (const auto& e : events())
    if (e["kind"] == "delta") deltas.push_back(e["data"]["answer"]);
  // The words before the call, then the empty delta that takes them back, then the answer.
  auto cleared = std::find(deltas.begin(), deltas.end(), std::string());
  ASSERT_NE(cleared, deltas.end()) << ::testing::PrintToString(deltas);
  ASSERT_NE(cleared, deltas.begin()) << ::testing::PrintToString(deltas);
  for (auto it = deltas.begin(); it != cleared; ++it) EXPECT_TRUE(before.starts_with(*it)) << *it;
  ASSERT_NE(cleared + 1, deltas.end()) << ::testing::PrintToString(deltas);
  for (auto it = cleared + 1; it != deltas.end(); ++it) EXPECT_TRUE(answer.starts_with(*it) && !it->empty()) << *it;
  EXPECT_EQ(deltas.back(), answer);
}

}  // namespace
}  // namespace velk::agent
