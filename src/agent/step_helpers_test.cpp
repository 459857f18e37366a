/*
 * Pins down the text helpers by example, mostly as tables of input and expected output. The tables
 * stream the input into the failure message, so a broken row can be told from its neighbours. Rows
 * that must come back unchanged, or give no result, matter as much as the others: they mark where
 * each helper has to stop.
 */
#include "agent/step_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::agent {
namespace {

// Offsets count bytes, not characters: the no-break space takes two bytes in UTF-8, which gives 2.
TEST(FindLineMarker, Positions) {
  EXPECT_EQ(find_line_marker("Action: x", "Action:"), 0u);
  EXPECT_EQ(find_line_marker("a\n \tAction: x", "Action:"), 4u);
  // The hit at 2 follows a word and is rejected; the search goes on to the second line, which
  // starts at byte 12.
  EXPECT_EQ(find_line_marker("a Action: x\nAction: y", "Action:"), 12u);
  EXPECT_EQ(find_line_marker(" \n  Action: x", "Action:"), 4u);
  EXPECT_EQ(find_line_marker("\u00A0Action: x", "Action:"), 2u);  // only white space before it
  EXPECT_EQ(find_line_marker("say Action: x", "Action:"), std::nullopt);
  EXPECT_EQ(find_line_marker("", "Action:"), std::nullopt);
}

TEST(FindFinalAnswer, Cases) {
  struct Case {
    std::string reply;
    std::optional<std::string> answer;
  };
  // An action after the answer stays in its text, one before it cancels the answer, and the all
  // lower-case spelling is no marker.
  std::vector<Case> cases = {
      {"Thought: x\n  Final Answer: word", "word"},
      {"Thought: x Final Answer: word", std::nullopt},
      {"Action: click\nFinal Answer: x", std::nullopt},
      {"Final Answer:   ", std::nullopt},
      {"final answer: x", std::nullopt},
      {"Final answer: x", "x"},
      {"**Final Answer:** bold", "bold"},
      {"Final Answer: a\nAction: b", "a\nAction: b"},
      {"**Action:** x\nFinal Answer: y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_final_answer(c.reply), c.answer) << c.reply;
}

TEST(CleanActionInput, Cases) {
  struct Case {
    std::string raw, clean;
  };
  // The fence around a ":::" input must survive, since it may belong to the file's content. A lone
  // backtick is opening and closing mark at once and leaves nothing.
  std::vector<Case> cases = {
      {"  ls -la\n</parameter>\n</invoke>  ", "ls -la"},
      {"x</arg_value></tool_call><|tool_call_end|>", "x"},
      {"<arg_value> hello", "hello"},
      {"```bash\nls -la\n```", "ls -la"},
      {"```ls```", "ls"},
      {"```\na.txt ::: text\n```", "```\na.txt ::: text\n```"},
      {"```a``` and ```b```", "```a``` and ```b```"},
      {"`pwd`", "pwd"},
      {"``pwd``", "pwd"},
      {"`", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_action_input(c.raw), c.clean) << c.raw;
}

TEST(NormaliseActionInput, Cases) {
  struct Case {
    std::string tool, input, out;
  };
  // Objects without a known key, and text that is no JSON, pass through untouched. For write_file,
  // blanks inside the content stay, while those at its ends go.
  std::vector<Case> cases = {
      {"write_file", "path: notes.md ::: content: hello\n", "notes.md ::: hello"},
      {"write_file", "a.md:::  x  \n  y", "a.md ::: x  \n  y"},
      {"write_file", "{\"path\": \"a.txt\", \"content\": \"x y\"}", "a.txt ::: x y"},
      {"write_file", "  a.txt  ", "a.txt"},
      {"run_command", "{\"command\": \"  ls \", \"cmd\": \"pwd\"}", "ls"},
      {"run_command", "{\"cmd\": \"pwd\"}", "pwd"},
      {"open_url", "{\"url\": \"https://x\"}", "https://x"},
      {"run_command", "{\"count\": 3}", "{\"count\": 3}"},
      {"run_command", "{not json}", "{not json}"},
      {"run_command", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {"type_text", "{\"input\": \"x\"}", "{\"input\": \"x\"}"},
      {"type_text", "input: hello", "hello"},
      {"run_command", "command: ls", "ls"},
      {"read_file", "path:  a.txt", "a.txt"},
      {"run_command", "Command: ls", "Command: ls"},
      {"search", "query: url: x", "url: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_action_input(c.tool, c.input), c.out) << c.tool << " " << c.input;
}

TEST(IsLookOnlyStep, Cases) {
  EXPECT_TRUE(is_look_only_step("read_page", ""));
  EXPECT_TRUE(is_look_only_step("list_dir", "x"));
  EXPECT_TRUE(is_look_only_step("run_command", "  ls -la | wc -l"));
  EXPECT_TRUE(is_look_only_step("bash", "cat a;rm b"));
  EXPECT_TRUE(is_look_only_step("shell", "grep|sort"));
  EXPECT_FALSE(is_look_only_step("run_command", "echo x; ls"));
  EXPECT_FALSE(is_look_only_step("run_command", ""));
  // The whole word is compared, so a command that merely begins with "ls" is not accepted.
  EXPECT_FALSE(is_look_only_step("run_command", "lsblk"));
  EXPECT_FALSE(is_look_only_step("execute_command", "ls"));
  EXPECT_FALSE(is_look_only_step("click", "1"));
}

TEST(SameAction, Cases) {
  EXPECT_TRUE(same_action("Click: OK!", "click ok"));
  // Reduced to "openurlhttpsab" and "openurlhttpsabc", the first is contained in the second.
  EXPECT_TRUE(same_action("open_url https://a.b", "open url https://a.b/c"));
  EXPECT_FALSE(same_action("Größe", "GRÖSSE"));  // ß and SS reduce to different letters
  EXPECT_TRUE(same_action("Ändern 2", "ändern2"));
  // A shared piece such as "cd" is not enough; one text must hold the other completely.
  EXPECT_FALSE(same_action("abcd", "cdef"));
  // Without letters or digits nothing is left to compare, so even identical texts do not match.
  EXPECT_FALSE(same_action("!!!", "!!!"));
  EXPECT_FALSE(same_action("", "x"));
}

}  // namespace
}  // namespace velk::agent
