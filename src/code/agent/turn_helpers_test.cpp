/*
 * Checks the turn helpers with fixed inputs and exact results. The guard tests make several calls
 * on one TurnGuards, so the order of the calls is part of what they check: each verdict depends on
 * the counts left by the calls before it. The texts for the user depend on the current language,
 * so the tests that compare them choose it first. The reader, prompt and message tests pass single
 * inputs and compare the values returned.
 */
#include "code/agent/turn_helpers.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"

namespace velk::code::agent {
namespace {

using Kind = GuardVerdict::Kind;

// One message of plain one-byte characters, so its estimate is chars / 3: 60000 characters count
// as 20000.
std::vector<llm_client::ChatMessage> request_of(std::size_t chars) {
  return {llm_client::message_new("user", std::string(chars, 'x'))};
}

TEST(TurnGuards, TokenBudgetNoticeAtEightyPercentAndStopOnTheThirdRequestOver) {
  i18n::set_current_language(i18n::Lang::en);
  TurnGuards g = new_guards(1'000'000);
  // Setting the use directly places the guard just under the 80 % mark of 800000 without sending
  // many requests.
  g.used = 790'000;
  auto v = token_budget_notice(g, request_of(60'000));  // +20000 -> 810000
  EXPECT_EQ(v.kind, Kind::notice);
  EXPECT_TRUE(v.text.starts_with("\n\nThis task has nearly used up its token budget."));
  EXPECT_EQ(token_budget_notice(g, request_of(3)).kind, Kind::none);  // the notice comes once
  // Each request adds 1, so the next one reaches 1000000. Meeting the budget exactly already
  // counts as over it, and the three calls end at the 1000002 in the stop text.
  g.used = 999'999;
  EXPECT_EQ(token_budget_notice(g, request_of(3)).kind, Kind::none);  // first over the budget still goes out
  EXPECT_EQ(token_budget_notice(g, request_of(3)).kind, Kind::none);  // second too
  auto stop = token_budget_notice(g, request_of(3));
  EXPECT_EQ(stop.kind, Kind::stop);
  EXPECT_EQ(stop.text, "The token budget of this task is used up (about 1000002).");
}

TEST(TurnGuards, TheBudgetStopIsAText) {
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(token_budget_used_text(4000), "The token budget of this task is used up (about 4000).");
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(token_budget_used_text(7), "Das Token-Budget dieser Aufgabe ist aufgebraucht (etwa 7).");
  // Puts English back, so that the German setting doesn't carry over into tests that run later.
  i18n::set_current_language(i18n::Lang::en);
}

TEST(TurnGuards, NoBudgetNeverReportsAndAnExceededFirstRequestGetsTheNotice) {
  TurnGuards none = new_guards(0);
  // Each request is estimated at 1000000, and five of them would pass both the warning and the
  // stop if 0 were taken as a real limit.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(token_budget_notice(none, request_of(3'000'000)).kind, Kind::none);
  TurnGuards small = new_guards(10);
  // An estimate of 100 against a budget of 10 is over the limit at once, but as the first such
  // request it brings the notice and not the stop.
  EXPECT_EQ(token_budget_notice(small, request_of(300)).kind, Kind::notice);
}

TEST(TurnGuards, RequestEstimateCountsCharactersNotBytes) {
  // "ä" is two bytes, one character: 6 characters / 3 = 2.
  EXPECT_EQ(request_estimate({llm_client::message_new("user", "ääääää")}), 2u);
  // Each message rounds down to 0 by itself. Dividing the sum of 4 characters would give 1.
  EXPECT_EQ(request_estimate({llm_client::message_new("user", "ab"), llm_client::message_new("user", "cd")}), 0u);
}

TEST(TurnGuards, RepeatedErrorsWarnOnTheThirdAndStopFromTheFifth) {
  i18n::set_current_language(i18n::Lang::en);
  TurnGuards g = new_guards(0);
  // The results differ only in the quoted file name, which the key replaces, so the five calls
  // below raise one count.
  auto result = [](std::string_view name) {
    return "<result tool=\"bash\" error=\"true\">\ncp: cannot stat '" + std::string(name) + "': No such file\nexit code 1\n</result>";
  };
  EXPECT_EQ(repeated_error_notice(g, result("a.txt")).kind, Kind::none);
  EXPECT_EQ(repeated_error_notice(g, result("b.txt")).kind, Kind::none);
  auto third = repeated_error_notice(g, result("c.txt"));
  ASSERT_EQ(third.kind, Kind::notice);
  // The warning quotes the newest result's own line, with the name c.txt that the key leaves out.
  EXPECT_TRUE(third.text.starts_with("\n\nThis is the same error for the 3 time: cp: cannot stat 'c.txt'"));
  // The fourth occurrence is silent: the warning belongs to the third and the stop begins at the
  // fifth.
  EXPECT_EQ(repeated_error_notice(g, result("d.txt")).kind, Kind::none);
  auto fifth = repeated_error_notice(g, result("e.txt"));
  ASSERT_EQ(fifth.kind, Kind::stop);
  EXPECT_EQ(fifth.text, "The same error came back 5 times: cp: cannot stat 'e.txt': No such file");
}

TEST(TurnGuards, ErrorKeys) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The pairs cover, in order, two shells with differently worded syntax errors, differing line
  // numbers, different names in different quotes, and two errors that must stay apart because
  // their plain words differ.
  const Case cases[] = {
      {"bash: line 3: syntax error near unexpected token `)'", "/bin/sh: 1: Syntax error: \"(\" unexpected", true},
      {"main.py:12: error: bad thing", "main.py:98: error: bad thing", true},
      {"error: could not open \"x\"", "error: could not open `y`", true},
      {"error: one", "error: two", false},
  };
  for (const auto& c : cases) EXPECT_EQ(error_key(c.a) == error_key(c.b), c.same) << c.a << " | " << c.b;
  EXPECT_EQ(error_key("bash: syntax error near `fi'"), "shell syntax error");
  // An exit code alone names no error. The empty key keeps such results from being counted
  // together.
  EXPECT_EQ(error_key("<result tool=\"bash\" error=\"true\">\nexit code 1\n</result>"), "");
  // Outside text is wrapped: the key is the error inside, never the wrapper's closing tag.
  auto wrapped = [](std::string_view id, std::string_view text) {
    return "<untrusted source=\"run_command\" id=\"" + std::string(id) + "\">\n" + std::string(text) + "\n</untrusted>";
  };
  EXPECT_EQ(error_key(wrapped("1", "make: *** No rule to make target")), error_key("make: *** No rule to make target"));
  // If the key came from the wrapper, these two would be equal, because their ids differ just in
  // digits and quoted text.
  EXPECT_NE(error_key(wrapped("1", "first output")), error_key(wrapped("2", "second output")));
  EXPECT_EQ(error_key(wrapped("3", "")), "");
}

TEST(TurnGuards, DifferentWrappedFailuresAreNotTheSameError) {
  i18n::set_current_language(i18n::Lang::en);
  TurnGuards g = new_guards(0);
  int id = 0;
  for (std::string word : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}) {
    std::string output =
        "<untrusted source=\"run_command\" id=\"" + std::to_string(++id) + "\">\n" + word + " printed this\n</untrusted>";
    // Six failures in the same wrapper must each start a count of their own. A shared key would
    // bring the warning at the third word.
    EXPECT_EQ(repeated_error_notice(g, output).kind, Kind::none) << word;
  }
  // These four raise one count to 4, although their ids differ. The third call's warning is
  // discarded, since the stop that follows is what matters here.
  for (int i = 0; i < 4; ++i)
    (void)repeated_error_notice(g, "<untrusted source=\"x\" id=\"" + std::to_string(i) + "\">\nsame thing\n</untrusted>");
  auto fifth = repeated_error_notice(g, "<untrusted source=\"x\" id=\"9\">\nsame thing\n</untrusted>");
  ASSERT_EQ(fifth.kind, Kind::stop);
  EXPECT_EQ(fifth.text, "The same error came back 5 times: same thing");
}

TEST(TurnGuards, EasingLowersAllButShellSyntaxErrors) {
  TurnGuards g;
  // Covers the exempt key, an ordinary count and a count already at 0, which must stay there and
  // not wrap round.
  g.errors = {{"shell syntax error", 3}, {"x", 2}, {"y", 0}};
  ease_error_counts(g);
  EXPECT_EQ(g.errors["shell syntax error"], 3u);
  EXPECT_EQ(g.errors["x"], 1u);
  EXPECT_EQ(g.errors["y"], 0u);
}

TEST(Readers, NumberListAndFinishedJobs) {
  // The unsigned reader refuses "-4" and the word "x", and the numbers around them are kept.
  EXPECT_EQ(number_list("1, 2,x,+3,-4"), (std::vector<std::uint64_t>{1, 2, 3}));
  // The first job has an exit code and coloured log lines, whose escape codes must be gone from
  // the tail. The second has just an id, so its other two fields are empty.
  auto jobs = finished_jobs("@@P j1 0\nline a\n\x1b[31mline b\x1b[0m\n@@P j2\n");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], (FinishedJob{"j1", "0", "line a\nline b"}));
  EXPECT_EQ(jobs[1], (FinishedJob{"j2", "", ""}));
}

TEST(PromptLines, TeamSectionAndToolsetNotes) {
  EXPECT_EQ(team_prompt_section(false, 4), "");
  // Zero workers and twelve lie outside the range of 1 to 8 and are moved to its nearest end.
  EXPECT_NE(team_prompt_section(true, 0).find("(up to 1)"), std::string::npos);
  EXPECT_NE(team_prompt_section(true, 12).find("(up to 8)"), std::string::npos);
  EXPECT_EQ(toolset_note("java", false), "- Java: OpenJDK 21 (javac/java) and Maven (`mvn`).");
  EXPECT_EQ(toolset_note("java", true), "- Java: OpenJDK 21 (javac/java) und Maven (`mvn`).");
  EXPECT_EQ(toolset_note("zorvo-photo", false), std::nullopt);
  EXPECT_EQ(render_todos({{"a", "completed"}, {"b", "in_progress"}, {"c", "pending"}}), "[x] a\n[>] b\n[ ] c");
  EXPECT_EQ(render_todos({}), "");
}

// The mentions cover a repeated path, a mail address that must not match and punctuation after a
// path. The order of first appearance is kept.
TEST(UserMessage, MentionsCommandsAndNotes) {
  EXPECT_EQ(file_mentions("see @src/a.rs, and @src/a.rs. also mail@x.org @b.py;"),
            (std::vector<std::string>{"src/a.rs", "b.py"}));
  auto cmd = slash_command("/deploy   prod  now ");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->name, "deploy");
  EXPECT_EQ(cmd->arguments, "prod  now");
  EXPECT_EQ(slash_command("/fix")->arguments, "");
  EXPECT_FALSE(slash_command("fix"));
  // Three steps show in one result: the front matter is gone, $ARGUMENTS and $1 are filled, and $2
  // is empty for want of a second word.
  EXPECT_EQ(expand_command_file("---\ndescription: x\n---\nDeploy $ARGUMENTS to $1, not $2.\n", "prod"),
            "Deploy prod to prod, not .");
  EXPECT_EQ(expand_command_file("---no front matter", "a"), "---no front matter");
  EXPECT_EQ(memory_note("# use tabs"), "use tabs");
  // Each of these three breaks one condition of a note: the blank after the sign, the single line,
  // and some text that isn't blank.
  EXPECT_EQ(memory_note("#use tabs"), std::nullopt);
  EXPECT_EQ(memory_note("# one\ntwo"), std::nullopt);
  EXPECT_EQ(memory_note("#  "), std::nullopt);
}

}  // namespace
}  // namespace velk::code::agent
