/*
 * Feeds cut-off tool-call arguments to the partial JSON reader and to the stream built on it. The
 * first test fixes what each kind of cut yields, the others what the stream passes on over a whole
 * call and for other tools.
 */
#include "llm_client/final_answer_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::llm_client {
namespace {

struct MemberCase {
  const char* json;
  // None means the value has not begun or is no string; an empty string means it has begun without
  // a whole character. The stream sends its marker only in the second case.
  std::optional<std::string> answer;
};

TEST(PartialStringMember, ReadsTheAnswerOfAJsonTextCutAnywhere) {
  const std::vector<MemberCase> cases = {
      {"", std::nullopt},
      {"{", std::nullopt},
      {"{\"answ", std::nullopt},
      {"{\"answer\"", std::nullopt},
      {"{\"answer\": ", std::nullopt},
      {"{\"answer\": \"", ""},
      {"{\"answer\": \"Hel", "Hel"},
      {"{\"answer\":\"Hello\"}", "Hello"},
      // An escape cut in half waits for its rest.
      {"{\"answer\": \"a\\", "a"},
      {"{\"answer\": \"a\\n", "a\n"},
      {"{\"answer\": \"say \\\"hi\\\"", "say \"hi\""},
      {"{\"answer\": \"caf\\u00", "caf"},
      {"{\"answer\": \"caf\\u00e9", "caf\u00e9"},
      {"{\"answer\": \"\\ud83d", ""},
      {"{\"answer\": \"\\ud83d\\ude00!", "\U0001F600!"},
      {"{\"answer\": \"raw é\"", "raw é"},
      // Other members first, nested values and a name that only ends in "answer".
      {"{\"verification\": \"PASS\", \"answer\": \"Done", "Done"},
      {"{\"meta\": {\"answer\": \"inner\"}, \"answer\": \"outer", "outer"},
      {"{\"final_answer\": \"no\", \"answer\": \"yes", "yes"},
      {"{\"note\": \"the answer: x\", \"answer\": \"real", "real"},
      {"{\"answer\": null}", std::nullopt},
      {"{\"answer\": 42}", std::nullopt},
      {"[\"answer\", \"x\"]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(partial_string_member(c.json, "answer"), c.answer) << c.json;
}

TEST(FinalAnswerStream, PassesOnTheMarkerOnceAndThenEachNewPartOfTheAnswer) {
  const std::string full = "{\"answer\": \"Hello, **wörld**!\\nBye\", \"verification\": \"PASS\"}";
  FinalAnswerStream stream;
  std::string sent;
  // Every cut of the arguments, as the pieces of a stream would leave them.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // The cut counts bytes, so one falls inside the two-byte "ö". The JSON reader refuses that
    // half, the answer is empty for this step and nothing is sent; the next cut brings the whole
    // letter.
    sent += stream.next("final_answer", full.substr(0, n));
    const std::string marker = "\nFinal Answer: ";
    if (!sent.empty()) {
      ASSERT_TRUE(sent.starts_with(marker)) << sent;
      // What was sent is never taken back, so at each step it has to be a beginning of the final
      // text.
      EXPECT_TRUE(std::string("Hello, **wörld**!\nBye").starts_with(sent.substr(marker.size()))) << sent;
    }
  }
  EXPECT_EQ(sent, "\nFinal Answer: Hello, **wörld**!\nBye");
  // The same arguments again bring nothing: the sent length already equals the answer's.
  EXPECT_EQ(stream.next("final_answer", full), "");
}

TEST(FinalAnswerStream, LeavesOtherToolsAlone) {
  FinalAnswerStream stream;
  EXPECT_EQ(stream.next("run_command", "{\"command\": \"echo answer\"}"), "");
  // The tool's name decides, even when its arguments have an "answer" member.
  EXPECT_EQ(stream.next("recall", "{\"answer\": \"not an answer\"}"), "");
}

}  // namespace
}  // namespace velk::llm_client
