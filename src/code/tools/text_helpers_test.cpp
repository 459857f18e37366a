/*
 * Pins the exact results of the text helpers, comparing mostly whole output strings, so a change
 * of wording, spacing or a byte limit fails here. The history cases run the header's templates
 * over a vector and a list of a small local struct, which shows what those templates need from an
 * element. The MCP case gets its calls from parse_tool_calls and therefore also depends on the tag
 * parser. The prompt-section case relies on state that the helper keeps between calls, so the
 * order of its checks matters.
 */
#include "code/tools/text_helpers.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <list>

namespace velk::code::tools {
namespace {

TEST(TextHelpers, CutMiddle) {
  EXPECT_EQ(cut_middle("0123456789", 10), "0123456789");
  // 30 characters with limit 10 keep 5 at each end, so 20 are reported as cut. The note itself
  // does not count towards the limit.
  EXPECT_EQ(cut_middle("abcdefghijklmnopqrstuvwxyz0123", 10), "abcde\n\n[… 20 characters cut …]\n\nz0123");
  // "é" is two bytes: the cut points move to character boundaries.
  EXPECT_EQ(cut_middle("aéééééé", 5), "a\n\n[… 5 characters cut …]\n\né");
  // The text has 13 bytes. With 3 bytes per side the head ends cleanly after "aé", while the tail
  // would start at byte 10, inside a character, and moves forward to byte 11.
  EXPECT_EQ(cut_middle("aéééééé", 6), "aé\n\n[… 4 characters cut …]\n\né");
  std::string many(100, 'x');
  // A limit of 0 keeps neither head nor tail, and the note counts the whole text.
  EXPECT_TRUE(cut_middle(many, 0).starts_with("\n\n[… 100 characters cut …]"));
}

TEST(TextHelpers, StripAnsi) {
  // The carriage return goes but the line feed stays, so line structure survives.
  EXPECT_EQ(strip_ansi("\x1b[1;32mok\x1b[0m done\r\n"), "ok done\n");
  EXPECT_EQ(strip_ansi("\x1b]0;title\x07text"), "text");
  EXPECT_EQ(strip_ansi("\x1b[?25l\x1b[2K\x1b[1Gx"), "x");
  // Sequences that never complete stay as they are, including the ESC byte, so no following text
  // is swallowed.
  EXPECT_EQ(strip_ansi("lone \x1b escape \x1b]never ended"), "lone \x1b escape \x1b]never ended");
}

TEST(TextHelpers, SessionTitle) {
  EXPECT_EQ(new_session_title("/fix the login", "en"), "fix the login");
  EXPECT_EQ(new_session_title("  first line\r\nsecond", "en"), "first line");
  // Nothing remains after the leading slashes, which selects the localized fallback title.
  EXPECT_EQ(new_session_title("///", "en"), "New session");
  EXPECT_EQ(new_session_title("", "de"), "Neue Sitzung");
  EXPECT_EQ(new_session_title(" ", "es"), "Nueva sesión");
  // A language without its own fallback title gets the English one.
  EXPECT_EQ(new_session_title(" ", "fr"), "New session");
  EXPECT_EQ(new_session_title(std::string(70, 'w'), "en"), std::string(60, 'w'));
}

TEST(TextHelpers, Narration) {
  EXPECT_TRUE(is_narration("I'll now run the tests:"));
  EXPECT_TRUE(is_narration("Let me check the file."));
  EXPECT_TRUE(is_narration("Jetzt baue ich das."));
  // The final "x" keeps the 600 spaces from being trailing white space that trimming could remove.
  EXPECT_FALSE(is_narration("Let me check the file." + std::string(600, ' ') + "x"));
  // The phrase lies within the last 200 characters here, so its position is not what makes this
  // reply count as an answer.
  EXPECT_FALSE(is_narration("Let me show you:\n```\ncode\n```\nThat is all."));
  EXPECT_FALSE(is_narration("The tests pass."));
  EXPECT_FALSE(is_narration("Let me " + std::string(300, 'a')));  // the phrase lies before the last 200 characters
  EXPECT_TRUE(is_narration(std::string(300, 'a') + " let me do it"));
}

TEST(TextHelpers, BuiltinCommands) {
  // An empty argument is still put into the sentence, which leaves ": ." in the prompt.
  EXPECT_EQ(builtin_command_prompt("bug", "", false),
            "There is a bug: . Reproduce it, find the root cause, fix it and verify the fix.");
  EXPECT_EQ(builtin_command_prompt("bug", " login fails ", true),
            "There is a bug: login fails. Reproduce it, find the root cause, fix it and verify the fix.");
  auto pr = builtin_command_prompt("pr", "", true);
  ASSERT_TRUE(pr);
  EXPECT_TRUE(pr->ends_with("\n\nEnd every commit message with an empty line and then exactly this line: " +
                            std::string(kCoAuthorLine)));
  // co_author is true, yet this prompt gets no co-author line. The argument is trimmed and follows
  // as its own paragraph.
  auto fix = builtin_command_prompt("fix", " only tests ", true);
  EXPECT_EQ(fix, "Build / type-check / lint the project, find every error and fix it. Repeat until it is clean.\n\n"
                 "Additional instructions: only tests");
  // The braces are literal text that has to reach the prompt unchanged.
  EXPECT_NE(builtin_command_prompt("pr-comments", "", false)->find("{owner}/{repo}"), std::string::npos);
  EXPECT_EQ(builtin_command_prompt("deploy", "", false), std::nullopt);
  EXPECT_EQ(builtin_command_prompt("Fix", "", false), std::nullopt);
}

TEST(TextHelpers, SessionMarkdown) {
  // The export shows just the first line of the path, so a line break cannot split the heading
  // line.
  const json::Json edit_input{{"path", "src/a.rs\nmore"}};
  const json::Json bash_input{{"body", "cargo test"}};
  // The second entry has nothing but a path: its missing status prints as empty and its missing
  // counts as "null".
  const json::Json changes_input{{"files", json::Json::array({json::Json{{"status", "M"}, {"path", "a.rs"}, {"add", 2}, {"del", 1}},
                                                             json::Json{{"path", "b.rs"}}})}};
  // The messages point at the JSON inputs above, which are named locals so that they outlive the
  // export call.
  std::vector<MsgView> messages = {
      {"user", "fix it", "", nullptr, "", "", ""},
      {"assistant", "On it.", "", nullptr, "", "", ""},
      {"tool", "", "edit", &edit_input, "", "-a\n+b", "done"},
      {"tool", "", "bash", &bash_input, "ok", "", "denied"},
      {"question", "Which one?", "", nullptr, "the first", "", ""},
      {"plan", "1. do it", "", nullptr, "", "", ""},
      {"changes", "", "", &changes_input, "", "", ""},
      {"info", "Checking", "", nullptr, "", "", ""},
  };
  // The time is printed in UTC with its 20 seconds dropped. The status "done" is not shown, while
  // "denied" appears in parentheses.
  EXPECT_EQ(session_markdown("Title", "proj", 1'700'000'000'000, messages),
            "# Title\n\nVELK Code · proj · 2023-11-14 22:13\n"
            "\n## ❯ fix it\n"
            "\nOn it.\n"
            "\n**edit** `src/a.rs`\n\n```diff\n-a\n+b\n```\n"
            "\n**bash** `cargo test` (denied)\n\n```\nok\n```\n"
            "\n> **?** Which one?\n> the first\n"
            "\n### Plan\n1. do it\n"
            "\n**Changed files**\n- M `a.rs` (+2 −1)\n-  `b.rs` (+null −null)\n"
            "\n_Checking_\n");
  // Without a creation time the separator and its trailing space remain.
  EXPECT_EQ(session_markdown("T", "f", std::nullopt, {}), "# T\n\nVELK Code · f · \n");
}

struct Hist {
  std::string role, content;
};

TEST(TextHelpers, TrimAndPruneHistory) {
  // The second message has exactly 2500 bytes and stays whole, as the limit must be exceeded. The
  // third is long enough but lies beyond the count of 2.
  std::vector<Hist> history = {{"user", std::string(3000, 'a')}, {"assistant", std::string(2500, 'b')}, {"user", std::string(3000, 'c')}};
  trim_old_outputs(history, 2);
  EXPECT_EQ(history[0].content, std::string(2000, 'a') + "\n[… shortened: older content …]");
  EXPECT_EQ(history[1].content.size(), 2500u);
  EXPECT_EQ(history[2].content.size(), 3000u);

  // One size on each side of the 200-byte limit for replacing a block.
  const std::string big(300, 'x'), small(150, 'y');
  // The doubled space and the extra single-quoted attribute must not hide the path.
  const std::string newest =
      "again <write  path=\"a.py\" note='1'>" + big + "</write><write path=\"s.py\">" + small + "</write>";
  std::list<Hist> writes = {
      {"assistant", "<write path=\"a.py\">" + big + "</write> and <write path=\"s.py\">" + small + "</write>"},
      {"user", "<write path=\"a.py\">" + big + "</write>"},
      {"assistant", newest},
  };
  prune_superseded_writes(writes);
  // Both paths are written again later, but the 150-byte block is short enough to stay.
  EXPECT_EQ(writes.front().content,
            "<write path=\"a.py\">\n[… out of date: written again later – read the file for its current content]\n</write>"
            " and <write path=\"s.py\">" + small + "</write>");
  EXPECT_EQ(std::next(writes.begin())->content, "<write path=\"a.py\">" + big + "</write>");
  EXPECT_EQ(writes.back().content, newest);
}

TEST(TextHelpers, StablePromptSection) {
  EXPECT_EQ(stable_prompt_section("s-stable", "1", "first"), "first");
  // An unchanged stamp returns the stored text and ignores the new section.
  EXPECT_EQ(stable_prompt_section("s-stable", "1", "second"), "first");
  EXPECT_EQ(stable_prompt_section("s-stable", "2", "third"), "third");
  EXPECT_EQ(stable_prompt_section("s-other", "1", "own"), "own");
}

TEST(TextHelpers, ModelChoice) {
  PlanHasModel plan = [](std::string_view model, bool plan_list) { return plan_list && model == "listed"; };
  EXPECT_EQ(parse_model_choice("2:some-model", true, plan), std::nullopt);
  EXPECT_EQ(parse_model_choice("2:listed", true, plan), (ModelChoice{2, "listed"}));
  EXPECT_EQ(parse_model_choice("2:listed", false, plan), std::nullopt);
  // A "mesh:" model is accepted on tier 2 although the plan callback refuses it.
  EXPECT_EQ(parse_model_choice("2:mesh:some-model", true, plan), (ModelChoice{2, "mesh:some-model"}));
  EXPECT_EQ(parse_model_choice("1:some-model", true, plan), (ModelChoice{1, "some-model"}));
  // The tier may carry a plus sign, and the first colon alone separates it, so the model keeps its
  // own colon.
  EXPECT_EQ(parse_model_choice("+0:a:b", true, plan), (ModelChoice{0, "a:b"}));
  // 300 does not fit the 8-bit tier. The others lack a part or have a malformed number.
  for (std::string_view bad : {"300:x", ":x", "2:", "x", "-1:x", "+:x", " 1:x"})
    EXPECT_EQ(parse_model_choice(bad, true, plan), std::nullopt) << bad;
}

TEST(TextHelpers, McpServerAndGrepPaths) {
  std::vector<std::string> servers = {"fs", "github", "github"};
  // The parsed reply is a temporary that ends with this statement; the result owns its tool name
  // and stays valid.
  auto found = find_mcp_server(servers, parse_tool_calls("<mcp server='github' tool='issues'/>").calls.at(0));
  ASSERT_TRUE(found);
  // Two servers share the name, and the first index wins.
  EXPECT_EQ(found->server, 1u);
  EXPECT_EQ(found->tool, "issues");
  EXPECT_FALSE(find_mcp_server(servers, parse_tool_calls("<mcp server='x'/>").calls.at(0)));
  EXPECT_FALSE(find_mcp_server({}, parse_tool_calls("<mcp server='fs'/>").calls.at(0)));

  struct Case {
    std::string line;
    std::optional<std::string> path;
  };
  // "C:x" has no number after its colon, so the whole line counts as the path.
  std::vector<Case> cases = {
      {"src/a.rs:12:let x = 1;", "src/a.rs"}, {"src/a.rs-3-context", "src/a.rs"}, {"src/a.rs:3", "src/a.rs"},
      {"src/a.rs: +7 ", "src/a.rs"},          {"src/a.rs", "src/a.rs"},           {"--", std::nullopt},
      {"  ", std::nullopt},                   {"[5 more]", std::nullopt},         {"C:x", "C:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(grep_line_path(c.line), c.path) << c.line;
}

}  // namespace
}  // namespace velk::code::tools
