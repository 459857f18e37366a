/*
 * Checks the line filter and the word splitter against tables of inputs and exact results.
 */
#include "agent/reply_words.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::agent {
namespace {

using nlohmann::json;

using Strings = std::vector<std::string>;

using Views = std::vector<std::string_view>;

TEST(AnswerLines, DropsReasoningMarkers) {
  struct Case {
    std::string name, reply;
    Strings lines;
  };
  // Blanks count in the comparison. In the bold case both markers go but the blank behind each
  // stays, which gives " x  y" with two blanks in the middle.
  std::vector<Case> cases = {
      {"starred action dropped", "**Action:** ls -la\nDone.", {"Done."}},
      {"thought marker removed", "Thought: I will check the file", {" I will check the file"}},
      {"bold thought removed first", "**Thought:** x Thought: y", {" x  y"}},
      {"observation later in the line stays", "See the Observation: above", {"See the Observation: above"}},
      {"indented markers dropped", "  Action Input: {}\r\n\t*Observation: 3\nend", {"end"}},
      {"case matters", "action: keep", {"action: keep"}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::answer_lines(c.reply), c.lines) << c.name;
}

TEST(Splitting, ReplyWords) {
  // The ellipsis alone yields no word, not an empty one. The literal is split before "ber" because
  // a hex escape takes in every hex digit that follows, and b and e are hex digits.
  std::vector<std::pair<std::string, Views>> cases = {
      {"Ja, nur zu!", {"Ja", "nur", "zu"}},
      {"don't", {"don't"}},
      {"ok.", {"ok"}},
      {"\xE2\x80\xA6", {}},
      {"\xC3\xBC" "ber 2x \xD0\xB4\xD0\xB0", {"\xC3\xBC" "ber", "2x", "\xD0\xB4\xD0\xB0"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(agent::reply_words(in), out) << in;
}

}  // namespace
}  // namespace velk::agent
