/*
 * Checks the project helpers against exact texts and values: how the outcome of a shell script
 * becomes text or an error, how listing and command lines are parsed, and what the setup and git
 * guard scripts contain. A ScriptedSandbox answers scripts with a prepared ShellOutput and keeps
 * their text, so a test can look at both directions. Two tests change state that outlives them,
 * the current language and the kept git proofs, and put it back before they end.
 */
#include "code/mod/project.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "code/mod/sandbox.hpp"
#include "code/mod/test_support.hpp"
#include "i18n/i18n.hpp"

namespace velk::code {
namespace {
using json::Json;
using testing::failed_output;
using testing::ok_output;
using testing::ScriptedSandbox;

TEST(SandboxShell, TurnsOutcomesIntoTextOrError) {
  // `ok` is the text expected of a success; while it is unset, `error` is the expected failure
  // text.
  struct Case {
    ShellOutput out;
    std::optional<std::string> ok;
    std::string error;
  };
  std::string long_err(3000, 'e');
  // A failure speaks through its trimmed error stream, cut to 2000 characters plus an ellipsis;
  // when that stream is blank, the output stream speaks instead. Words the script did print win
  // over the time-limit sentence, even with status 124.
  const Case cases[] = {
      {ok_output("ok\n"), "ok\n", ""},
      {ShellOutput{"", long_err, 1, 1}, std::nullopt, std::string(2000, 'e') + "…"},
      {ShellOutput{"  only out \n", "  ", 1, 2}, std::nullopt, "only out"},
      {ShellOutput{"", "git: stuck\n", 30'000, 124}, std::nullopt, "git: stuck"},
      // Ended at its time limit without a word: said so. A script that fails its own check
      // without a word stays silent: its caller words that.
      {ShellOutput{"", "", 30'000, 124}, std::nullopt, "It did not finish within its time limit and was ended."},
      {ShellOutput{"", "", 12, 1}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScriptedSandbox sandbox([&](const std::string&) { return c.out; });
    auto r = sandbox_sh(sandbox, "x", 5);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  for (const auto& [lang, said] : std::vector<std::pair<i18n::Lang, std::string>>{
           {i18n::Lang::de, "Es wurde innerhalb seiner Frist nicht fertig und wurde beendet."},
           {i18n::Lang::zh, "未在时限内完成，已被终止。"}}) {
    i18n::set_current_language(lang);
    // A blank and a newline count as no words, so the translated time-limit sentence still
    // appears.
    ScriptedSandbox sandbox([](const std::string&) { return ShellOutput{"", " \n", 30'000, 124}; });
    EXPECT_EQ(sandbox_sh(sandbox, "x", 5).error(), said);
  }
  i18n::set_current_language(i18n::Lang::en);
  auto missing = sandbox_sh(*missing_sandbox(), "true", 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), no_sandbox_text());
}

TEST(Folders, ListingLinesBecomeEntries) {
  Json summaries = Json::parse(R"([{"folder":"app","updated":9000000},{"folder":"app","updated":-5},
                                   {"folder":"lib","updated":1.5},{"folder":"other","updated":1}])");
  // Times in the lines are seconds, entries hold milliseconds: app's 1000 becomes 1000000 and
  // loses to the session's 9000000, while lib's 2000 becomes 2000000 and beats 1.5. An empty
  // branch means no git, a count that is not a number gives 0, and a line with too few fields is
  // dropped. "other" has a session but no line, so it gets no entry.
  auto entries = parse_folder_listing("app\tmain\t+3\t1000\nlib\t\tx\t2000\nshort\t1\n", summaries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], Json::parse(R"({"branch":"main","changes":3,"git":true,"name":"app",
      "path":"/home/velk/code/app","sessions":2,"updated":9000000})"));
  EXPECT_EQ(entries[1], Json::parse(R"({"branch":"","changes":0,"git":false,"name":"lib",
      "path":"/home/velk/code/lib","sessions":1,"updated":2000000})"));
  EXPECT_TRUE(parse_folder_listing("", Json::array()).empty());

  EXPECT_EQ(folder_listing_script().rfind("mkdir -p /home/velk/code; cd /home/velk/code || exit 0\n", 0), 0u);
}

TEST(CustomCommands, LinesWithTabsOnly) {
  // Heading marks and outer blanks leave the description, inner double blanks stay.
  Json list = parse_command_lines("fix\t/p/.velk/commands/fix.md\t## Fix  it \nplain line\nnodesc\t/f.md\n");
  EXPECT_EQ(list, Json::parse(R"([{"name":"fix","file":"/p/.velk/commands/fix.md","description":"Fix  it"},
                                  {"name":"nodesc","file":"/f.md","description":""}])"));
  ScriptedSandbox sandbox([](const std::string&) { return failed_output("x"); });
  EXPECT_EQ(list_custom_commands(sandbox, "/home/velk/code/p"), Json::array());
  // The folder is quoted but the star stands outside the quotes, so the shell still expands it.
  EXPECT_NE(sandbox.scripts[0].find("for f in '/home/velk/code/p'/.velk/commands/*.md '/home/velk/code/p'/.claude/"),
            std::string::npos);
}

TEST(Templates, ExactBlocks) {
  // Sizes are in bytes; a change to a template's length has to be matched here.
  EXPECT_EQ(template_script("python").size(), 175u);
  EXPECT_EQ(template_script("node").size(), 294u);
  EXPECT_EQ(template_script("web").size(), 464u);
  EXPECT_EQ(template_script("Python"), "");
  EXPECT_EQ(template_script(""), "");
  EXPECT_EQ(git_identity_script("  "),
            "git config user.name >/dev/null 2>&1 || git config user.name 'VELK'; git config user.email >/dev/null "
            "2>&1 || git config user.email velk@sandbox.local\n");
  // A quote inside a single-quoted shell word closes it, adds an escaped quote and opens it again.
  EXPECT_NE(git_identity_script("O'Neil").find("'O'\\''Neil'"), std::string::npos);
}

// Only words of 64 hex digits are kept as proofs, newest first, a handful at most; only guard
// lines that look use them, and only those of a context record.
TEST(GitLooks, ProofsKeptNewestFirstAndUsedOnlyByLooking) {
  forget_git_looks();
  const std::string a(64, 'a'), b(64, 'b');
  // Only `a` qualifies: the next words are not hex, one digit short, or made of a letter beyond f.
  remember_git_looks(a + " nothex " + std::string(63, 'c') + " " + std::string(64, 'G') + "\n");
  remember_git_looks(" " + b + " " + a + " ");
  const std::string looking = git_guard_lines({}, true);
  EXPECT_NE(looking.find("velk_glk='" + b + " " + a + "';"), std::string::npos) << looking.substr(0, 300);
  EXPECT_NE(looking.find("velk_grec=;"), std::string::npos);
  EXPECT_NE(git_guard_lines({}, true, true).find("velk_grec=1;"), std::string::npos);
  EXPECT_NE(git_guard_lines({}, false).find("velk_glk='';"), std::string::npos) << "the proofs cover looking's names";
  EXPECT_NE(git_guard_lines({}, false, true).find("velk_grec=;"), std::string::npos);
  // Twenty looks against room for 16 leave 20 down to 5, so 4 is the first one gone.
  for (int i = 0; i < 20; ++i) remember_git_looks(fmt::format("{:064x}", i + 1));
  const std::string many = git_guard_lines({}, true);
  EXPECT_NE(many.find("velk_glk='" + fmt::format("{:064x}", 20) + " "), std::string::npos);
  EXPECT_EQ(many.find(fmt::format("{:064x}", 4)), std::string::npos) << "only the newest are kept";
  EXPECT_NE(many.find(fmt::format("{:064x}", 5)), std::string::npos);
  forget_git_looks();
  EXPECT_NE(git_guard_lines({}, true).find("velk_glk='';"), std::string::npos);
}

}  // namespace
}  // namespace velk::code
