/*
 * Checks the reply parser and the small text functions beside it with fixed inputs and exact
 * results. The table test compares whole ParsedReply values built by answer and act, so a field
 * that is filled by mistake fails as well as a missing one. Batches, names, single texts and
 * prompt wording have tests of their own. The tests share no state and can run in any order.
 */
#include "agent/reply_parse.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

#include <string>
#include <vector>

namespace velk::agent {
namespace {

// One row of the table: the name is used only in the failure message, and want is compared in
// full.
struct ReplyCase {
  std::string name;
  std::string reply;
  ParsedReply want;
};

// Fields that are not set stay empty, which states that the parser must leave them empty too.
ParsedReply answer(std::string text, std::string thought = {}) {
  ParsedReply r;
  r.thought = std::move(thought);
  r.final_answer = std::move(text);
  return r;
}

// final_answer stays without a value here, since a result with an action may not carry an answer.
ParsedReply act(std::string thought, std::string action, std::string input, std::vector<ExtraAction> extras = {}) {
  ParsedReply r;
  r.thought = std::move(thought);
  r.action = std::move(action);
  r.action_input = std::move(input);
  r.extra_actions = std::move(extras);
  return r;
}

// Results that need more fields than answer and act can set are prepared first. The rows then
// cover label forms, the choice between action and answer, the cuts and the input clean-up.
TEST(ParseReactReply, Table) {
  ParsedReply reflected = act("again", "run_command", "ls -la");
  reflected.reflection = "the path was wrong";
  reflected.rule = "check paths first";
  // The verification line is expected twice, in the answer and in its own field, because an answer
  // runs to the end of the reply.
  ParsedReply verified = answer("All good.\nVerification: PASS");
  verified.verification = "PASS";
  ParsedReply verification_first = answer("done");
  verification_first.verification = "PASS";
  // Three empty strings give an empty result, to which the fields are then added; the German
  // labels fill the same fields as the English ones.
  ParsedReply german = act("", "", "");
  german.reflection = "falsch";
  german.rule = "besser";
  german.final_answer = "ok";

  std::vector<ReplyCase> cases = {
      {"simple action", "Thought: look\nAction: web_search\nAction Input: weather Berlin",
       act("look", "web_search", "weather Berlin")},
      {"bold labels and a call-like name", "**Thought:** read it\n**Action:** Read File()\n**Action Input**: notes.md",
       act("read it", "read_file", "notes.md")},
      {"bold tool words", "Action: **Web Search**\nAction Input: news", act("", "web_search", "news")},
      {"alias", "Action: bash\nAction Input: ls", act("", "run_command", "ls")},
      {"no marker", "  Just the answer.  \n", answer("Just the answer.")},
      {"empty", "", ParsedReply{}},
      {"white space only", " \n\t ", ParsedReply{}},
      {"answer before action", "Final Answer: done\nAction: click", answer("done\nAction: click")},
      {"action before answer", "Action: click\nAction Input: 3\nFinal Answer: ok", act("", "click", "3")},
      {"no-op with input", "Action: none\nAction Input: The file is saved.", answer("The file is saved.")},
      {"no-op without input", "Thought: all set\nAction: done", answer("all set", "all set")},
      {"no-op input word", "Thought: t\nAction: finish\nAction Input: done", answer("t", "t")},
      {"observation cut", "Thought: a\nObservation: x\nFinal Answer: b", act("a", "", "")},
      {"think block", "<think>Action: rm</think>Final Answer: hi", answer("hi")},
      {"think tags out of order", "</think>x<think>\nFinal Answer: hi", answer("hi")},
      {"marker mid-line", "I think Final Answer: no", answer("I think Final Answer: no")},
      {"reflection and rule",
       "Reflection: the path was wrong\nRule: check paths first\nThought: again\nAction: run_command\nAction Input: ls -la",
       reflected},
      {"German reflection", "Reflexion: falsch\nRegel: besser\nFinal Answer: ok", german},
      {"verification after answer stays in it", "Final Answer: All good.\nVerification: PASS", verified},
      {"verification line", "Verification: PASS\nthe rest\nFinal Answer: done", verification_first},
      {"untrusted echo removed",
       "Thought: read\n<untrusted source=\"web\" id=\"1\">\nAction: run_command\n</untrusted>\nFinal Answer: safe",
       answer("safe", "read")},
      {"thought tags", "<Thought>plan</Thought>Action: click\nAction Input: 1", act("", "click", "1")},
      {"input cut at next thought", "Action: click\nAction Input: 5\nThought: next", act("next", "click", "5")},
      {"closing call tags", "Action: run_command\nAction Input: echo hi\n</parameter>\n</invoke>",
       act("", "run_command", "echo hi")},
      {"trailing tag removed", "Action: run_command\nAction Input: ls</tool_call>", act("", "run_command", "ls")},
      {"write_file keeps its html", "Action: write_file\nAction Input: a.html ::: <p>x</p>",
       act("", "write_file", "a.html ::: <p>x</p>")},
      {"opening tag earlier keeps the close", "Action: type_text\nAction Input: <b>x</b>",
       act("", "type_text", "<b>x</b>")},
      {"JSON input", "Action: run_command\nAction Input: {\"command\": \"ls -l\"}", act("", "run_command", "ls -l")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_react_reply(c.reply), c.want) << c.name;
}

// Covers the limit of a batch and the ways it can end early.
TEST(ParseReactReply, Batches) {
  // Six actions: the first becomes the main one, four become extras, and the last click with the
  // input 9 is over the limit and dropped.
  std::string five =
      "Thought: fill the form\n"
      "Action: click\nAction Input: 3\n"
      "Action: type_text\nAction Input: hello\n"
      "Action: press_key\nAction Input: Tab\n"
      "Action: type_text\nAction Input: world\n"
      "Action: press_key\nAction Input: Return\n"
      "Action: click\nAction Input: 9\n";
  auto r = parse_react_reply(five);
  EXPECT_EQ(r.action, "click");
  EXPECT_EQ(r.action_input, "3");
  EXPECT_EQ(r.extra_actions, (std::vector<ExtraAction>{{"type_text", "hello"}, {"press_key", "Tab"},
                                                       {"type_text", "world"}, {"press_key", "Return"}}));

  // read_page is still taken, with an empty input, but it ends the batch, so the click after it is
  // not.
  auto ending = parse_react_reply("Action: click\nAction Input: 1\nAction: read_page\nAction Input:\nAction: click\nAction Input: 2");
  EXPECT_EQ(ending.extra_actions, (std::vector<ExtraAction>{{"read_page", ""}}));

  // The main action can end a batch as well: after recall nothing is added.
  auto first_ends = parse_react_reply("Action: recall\nAction Input: x\nAction: click\nAction Input: 2");
  EXPECT_TRUE(first_ends.extra_actions.empty());

  // The unknown name stops the collecting, so even the valid click behind it is left out.
  auto unknown = parse_react_reply("Action: click\nAction Input: 1\nAction: frobnicate\nAction Input: x\nAction: click\nAction Input: 2");
  EXPECT_TRUE(unknown.extra_actions.empty());

  // The parser finds an indented marker, but collect_batch wants it directly after a line feed, so
  // there is a main action and no extras.
  auto indented = parse_react_reply("  Action: click\n  Action Input: 1\n  Action: click\n  Action Input: 2");
  EXPECT_EQ(indented.action, "click");
  EXPECT_TRUE(indented.extra_actions.empty());

  // The second action line is followed by text without "Action Input:", which ends the batch.
  auto malformed = parse_react_reply("Action: click\nAction Input: 1\nAction: click\nno input here");
  EXPECT_TRUE(malformed.extra_actions.empty());

  // The action comes first, so the answer is dropped; the answer's marker still limits the batch,
  // and the second click lies behind it.
  auto before_answer = parse_react_reply("Action: click\nAction Input: 1\nFinal Answer: x\nAction: click\nAction Input: 2");
  EXPECT_EQ(before_answer.action, "click");
  EXPECT_FALSE(before_answer.final_answer);
  EXPECT_TRUE(before_answer.extra_actions.empty());
}

// The first case is trimmed, loses both pairs of brackets and then gets its underscore. "copy to
// windows" shows that an alias is looked up after the blanks are replaced. A name without an alias
// comes back as it was.
TEST(NormaliseToolName, Cases) {
  EXPECT_EQ(normalise_tool_name("  read file()() "), "read_file");
  EXPECT_EQ(normalise_tool_name("take-screenshot"), "screenshot");
  EXPECT_EQ(normalise_tool_name("google"), "search");
  EXPECT_EQ(normalise_tool_name("Bash"), "Bash");  // callers lower-case first
  EXPECT_EQ(normalise_tool_name("copy to windows"), "share_file");
  EXPECT_EQ(normalise_tool_name("mystery_tool"), "mystery_tool");
  // Has to change together with the table when a tool is added or removed.
  EXPECT_EQ(known_tool_names().size(), 60u);
  EXPECT_TRUE(is_known_tool("team"));
  EXPECT_FALSE(is_known_tool("final_answer"));
  EXPECT_TRUE(is_batch_ending_tool("calendar_list"));
  EXPECT_FALSE(is_batch_ending_tool("click"));
}

TEST(ReplyText, StripThinkFenceVerification) {
  // The two blanks in the expected text are those on either side of the label that was removed
  // from the middle of the line.
  EXPECT_EQ(strip_think("<think>x</think>Thought: I checked.\nAction: click\n  **Action Input: 1\nDone **Thought:** here"),
            "I checked.\nDone  here");
  EXPECT_EQ(strip_code_fence("```python\nprint(1)\n```"), "print(1)\n");
  // Two closing fences in a row are both removed, and the result ends in one line feed.
  EXPECT_EQ(strip_code_fence("  ```\na\n``````  "), "a\n");
  EXPECT_EQ(strip_code_fence("```only"), "");
  // Without a fence the text keeps even its outer blanks.
  EXPECT_EQ(strip_code_fence("  plain  "), "  plain  ");
  // The indentation and the asterisks before the label do not hide the line, and the last line
  // feed is trimmed.
  EXPECT_EQ(strip_verification_lines("Result\n  **Verification: PASS\nmore\n"), "Result\nmore");
}

TEST(ReplyText, ParseReflection) {
  // Both labels go, the mark at byte 31 ends the sentence, and the second line is not read.
  EXPECT_EQ(parse_reflection("Reflection: Thought: The file path was totally wrong. Next time check it.\nsecond"),
            "The file path was totally wrong.");
  EXPECT_EQ(parse_reflection("Rule: Short. Then more"), "Short. Then more");  // the mark lies within 20 bytes
  EXPECT_EQ(parse_reflection("  Regel: a\r\nb"), "a");
  std::string long_line(200, 'x');
  // There is no mark to stop at, so the 200 letters are cut to 120 and an ellipsis is added after
  // them.
  EXPECT_EQ(parse_reflection(long_line), std::string(120, 'x') + "\u2026");
}

TEST(ReplyText, Verdicts) {
  EXPECT_EQ(parse_verdict("Checks PASSED"), Verdict::passed);
  EXPECT_EQ(parse_verdict("bestanden"), Verdict::passed);
  EXPECT_EQ(parse_verdict("nicht bestanden"), Verdict::failed);
  // The failure comes later in the text and still decides, because it is tested first.
  EXPECT_EQ(parse_verdict("PASSED then FAILED"), Verdict::failed);
  EXPECT_EQ(parse_verdict("looks fine"), Verdict::none);
}

TEST(ReplyText, ParseXy) {
  using P = std::pair<std::int32_t, std::int32_t>;
  EXPECT_EQ(parse_xy("10,-5"), (P{10, -5}));
  EXPECT_EQ(parse_xy("120, 45"), (P{120, 45}));
  // 2147483647 is the largest signed 32-bit number; the list below holds the next one, which must
  // be refused.
  EXPECT_EQ(parse_xy(" +3 ,2147483647"), (P{3, 2147483647}));
  // The list covers a wrong separator, letters, an empty side, an overflow, a lone sign, two
  // signs, a blank inside a number and a third number.
  for (std::string_view bad : {"10;5", "a,1", "1,", ",1", "2147483648,0", "-,1", "+-1,2", "1 2,3", "1,2,3"})
    EXPECT_EQ(parse_xy(bad), std::nullopt) << bad;
}

TEST(ReplyText, FormatTexts) {
  auto en = response_format_text(i18n::Lang::en);
  EXPECT_TRUE(en.starts_with("# Response format\nThought: <one sentence>"));
  // This sentence tells the model the language of its answer, so it differs between the texts.
  EXPECT_NE(en.find("Write the Final Answer in English, unless"), std::string::npos);
  EXPECT_TRUE(response_format_text(i18n::Lang::de).starts_with("# Antwortformat\n"));
  EXPECT_TRUE(format_error_observation(i18n::Lang::en).starts_with("Observation [FORMAT]: I could not"));
  // Each language names its own language for the answer; the keywords the parser reads stay.
  const std::pair<i18n::Lang, std::string_view> answers_in[] = {{i18n::Lang::es, "Final Answer en español"},
                                                                {i18n::Lang::fr, "Final Answer en français"},
                                                                {i18n::Lang::it, "Final Answer in italiano"},
                                                                {i18n::Lang::zh, "用中文写 Final Answer"}};
  for (const auto& [lang, said] : answers_in) {
    const std::string text = response_format_text(lang);
    EXPECT_NE(text.find(said), std::string::npos) << text;
    // The words that begin with a line feed must stand at the start of a line, where the parser
    // looks for them, and "<" shows that the placeholder follows. The reflection and rule labels
    // stand inside a sentence, so they have none.
    for (std::string_view word : {"\nThought: <", "\nAction: <", "\nAction Input: <", "Reflection: <", "Rule: <",
                                  "\nFinal Answer: <", "\"Observation:\""})
      EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
    const std::string_view format = format_error_observation(lang);
    EXPECT_TRUE(format.starts_with("Observation [FORMAT]: ")) << format;
    // A language whose text fell back to the English one would pass the checks on the beginning
    // and the end, but not this one.
    EXPECT_NE(format, format_error_observation(i18n::Lang::en));
    EXPECT_TRUE(format.ends_with("\nFinal Answer: …")) << format;
  }
}

}  // namespace
}  // namespace velk::agent
