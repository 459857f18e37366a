/*
 * Checks the text steps around a spoken exchange: splitting a prompt into context and words,
 * condensing older turns into a summary, and taking the words to say, a started task or a tool
 * call out of an answer. The helpers under test are called directly with literal text, and turns()
 * supplies numbered exchanges for the history tests. Tables of cases print the failing input
 * beside the result.
 */
#include "agent/talk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::agent {
namespace {

// A blank line after the marker parts context from words; without one, as in "[velk:talk] hello
// there", the whole rest is words. The [velk:free] marker vanishes, while a leading [velk:run
// model=x] line stays at the head of the context.
TEST(TalkRequest, ContextAndWords) {
  struct Case {
    std::string_view prompt;
    TalkRequest expected;
  };
  const Case cases[] = {
      {"[velk:talk]Context paragraph\n\nWhat is on my screen?", {"Context paragraph", "What is on my screen?"}},
      {"[velk:talk] hello there", {"", "hello there"}},
      {"[velk:talk][velk:free]\nctx\n\n words ", {"ctx", "words"}},
      {"plain request", {"", "plain request"}},
      {"[velk:run model=x]\n[velk:talk]ctx\n\nhi", {"[velk:run model=x]\nctx", "hi"}},
      {"[velk:talk]", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_markers_suffix(c.prompt), c.expected) << c.prompt;
}

// Numbers run from 1, so the last prompt of turns(12) is "q12". The "Final Answer: " prefix lets
// the summary checks show that it is stripped.
std::vector<ChatTurn> turns(std::size_t n) {
  std::vector<ChatTurn> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back({"q" + std::to_string(i), "Final Answer: a" + std::to_string(i)});
  return out;
}

// Turns move into the summary in blocks of eight, which keeps at least four recent ones: 12 turns
// split into 8 and 4, 19 into 8 and 11, and 20 into 16 and 4.
TEST(TalkHistory, SummaryThresholds) {
  struct Case {
    std::size_t turns;
    std::size_t summarised;
    std::size_t recent;
  };
  const Case cases[] = {{0, 0, 0}, {11, 0, 11}, {12, 8, 4}, {19, 8, 11}, {20, 16, 4}, {60, 56, 4}};
  for (const auto& c : cases) {
    TalkHistory h = talk_history(turns(c.turns));
    ASSERT_EQ(h.recent.size(), c.recent) << c.turns;
    EXPECT_EQ(h.summary.has_value(), c.summarised > 0) << c.turns;
    if (c.recent) {
      EXPECT_EQ(h.recent.back().prompt, "q" + std::to_string(c.turns));
    }
    if (!h.summary) continue;
    // The recent part starts right after the summarised one, so no turn is lost or doubled: with
    // 12 turns it starts at q9.
    EXPECT_EQ(h.recent.front().prompt, "q" + std::to_string(c.summarised + 1));
    EXPECT_TRUE(h.summary->starts_with("Earlier in this conversation (summary, oldest first):\n"));
    // The heading ends in a line break too, hence the minus one. Above 40 summarised turns there
    // are 40 entries plus the line that counts the omitted ones: 56 turns leave out 16 and start
    // at q17.
    std::size_t lines = std::count(h.summary->begin(), h.summary->end(), '\n') - 1;
    EXPECT_EQ(lines, c.summarised > 40 ? 41 : c.summarised) << c.turns;
  }
  auto sixty = talk_history(turns(60));
  EXPECT_TRUE(sixty.summary->find("\n- … 16 earlier exchanges left out\n- q17 → a17\n") != std::string::npos) << *sixty.summary;
  EXPECT_TRUE(sixty.summary->ends_with("- q56 → a56\n"));
}

// The list holds 13 entries, one of them blank. Four recent turns prove that the blank one is
// dropped before the split, since 13 counted turns would leave five.
TEST(TalkHistory, BlankTurnsSkippedAndLinesShortened) {
  auto list = turns(12);
  list.insert(list.begin() + 3, ChatTurn{"  ", "ignored"});
  list[0] = {"[velk:talk] first line\nsecond", "Final Answer: " + std::string(200, 'x') + "\nmore"};
  TalkHistory h = talk_history(list);
  ASSERT_TRUE(h.summary);
  EXPECT_EQ(h.recent.size(), 4u);
  EXPECT_TRUE(h.summary->find("- first line → " + std::string(160, 'x') + "…\n") != std::string::npos) << *h.summary;
  EXPECT_EQ(h.summary->find("ignored"), std::string::npos);
}

// An answer counts only without an Action step: the third case has a final answer and still gives
// nothing. A blank answer gives nothing as well.
TEST(SpokenReply, FinalAnswer) {
  struct Case {
    std::string_view reply;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Thought: I should look first.", std::nullopt},
      {"**Thought:** hm\nFinal Answer: It is sunny.", "It is sunny."},
      {"Thought: x\nAction: click\nAction Input: 1,2\nFinal Answer: done", std::nullopt},
      {"Final Answer:   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_thought_text(c.reply), c.expected) << c.reply;
}

// Lines holding only U+2063 separate parts, which are joined with one blank. DO lines are not
// spoken, even when indented.
TEST(SpokenReply, TextToSay) {
  EXPECT_EQ(split_answer_parts("Hello there.\nDO click: 10,20"), "Hello there.");
  EXPECT_EQ(split_answer_parts("One.\n\u2063\nTwo.\n\u2063\nDO read_screen:\nDO click: 1,2"), "One. Two.");
  EXPECT_EQ(split_answer_parts("  DO click: 1,2"), "");
}

// START: counts only at the start of a line. With nothing behind it there is no task, but the line
// still leaves the spoken text.
TEST(SpokenReply, StartedTask) {
  using R = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(text_after_start_marker("Sure, I'll do it.\nSTART: write the report \n"),
            (R{"Sure, I'll do it.", "write the report"}));
  EXPECT_EQ(text_after_start_marker("Fine.\nSTART:   "), (R{"Fine.", std::nullopt}));
  EXPECT_EQ(text_after_start_marker(" No task here. START: not at a line start "),
            (R{"No task here. START: not at a line start", std::nullopt}));
}

// Tool names ignore case and "bash" becomes run_command. The input may span lines and ends before
// a START: line. An empty input is accepted for read_screen but not for click.
TEST(SpokenReply, ToolLine) {
  struct Case {
    std::string_view answer;
    std::optional<TalkTool> expected;
  };
  const Case cases[] = {
      {"I'll click it.\nDO click: 120,45", TalkTool{"click", "120,45"}},
      {"Writing.\n  DO write_file: notes.txt ::: line one\nline two\nSTART: go on", TalkTool{"write_file", "notes.txt ::: line one\nline two"}},
      {"DO Read_Screen:", TalkTool{"read_screen", ""}},
      {"DO click:", std::nullopt},
      {"DO delete_file: x", std::nullopt},
      {"DO click 1,2", std::nullopt},
      {"no tool at all", std::nullopt},
      {"Look.\nDO bash: ls", TalkTool{"run_command", "ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(talk_tool_filter(c.answer), c.expected) << c.answer;
}

}  // namespace
}  // namespace velk::agent
