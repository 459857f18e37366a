// The git panel's pure text functions.
#include <gtest/gtest.h>

#include "code/git/git.hpp"

namespace velk::code::git {
namespace {

// No headers and no entries still give every top-level key, so a reader need not test for missing
// ones.
TEST(Status, EmptyText) {
  EXPECT_EQ(json::dump(parse_status("")),
            R"({"ahead":0,"behind":0,"branch":"","files":[],"repo":true,"upstream":""})");
}

// The sample mixes each entry kind with lines that must leave no entry: the ignored "! target/",
// and a "1 " line with six fields after its kind where eight are needed.
TEST(Status, HeadersAndEntries) {
  std::string text =
      "# branch.oid 0123\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -3\n"
      "2 R. N... 100644 100644 100644 1111111 2222222 R100 new name.txt\told name.txt\n"
      "1 .M N... 100644 100644 100644 3333333 3333333 dir/a b.txt\r\n"
      "u UU N... 100644 100644 100644 100644 4444444 5555555 6666666 c.txt\n"
      "? build/\n! target/\n1 .M N... 100644 100644 3333333 short.txt\n";
  Json s = parse_status(text);
  EXPECT_EQ(s["branch"], "main");
  EXPECT_EQ(s["upstream"], "origin/main");
  EXPECT_EQ(s["ahead"], 2);
  EXPECT_EQ(s["behind"], 3);
  // ASSERT rather than EXPECT, because the checks below index into the four entries.
  ASSERT_EQ(s["files"].size(), 4u) << s.dump();
  // The tab splits the two names and the new one becomes the path, though both contain blanks.
  EXPECT_EQ(json::dump(s["files"][0]), R"({"from":"old name.txt","index":"R","path":"new name.txt","work":"."})");
  // The input line ends in "\r\n"; the carriage return must not stay on the path.
  EXPECT_EQ(json::dump(s["files"][1]), R"({"index":".","path":"dir/a b.txt","work":"M"})");
  EXPECT_EQ(json::dump(s["files"][2]), R"({"conflict":true,"index":"U","path":"c.txt","work":"U"})");
  EXPECT_EQ(json::dump(s["files"][3]), R"({"index":"?","path":"build/","work":"?"})");
  // The two counts are read separately: "+x" is no number and gives 0, while "-3" still gives 3.
  Json odd = parse_status("# branch.ab +x -3\n# branch.head (detached)\n");
  EXPECT_EQ(odd["ahead"], 0);
  EXPECT_EQ(odd["behind"], 3);
  EXPECT_EQ(odd["branch"], "(detached)");
}

// Several texts fit more than one group, so these cases hold the table's order in place. The
// conflict case also contains "could not read Username", and the 403 case also contains "unable to
// access".
TEST(Errors, ClassificationOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  std::vector<Case> cases = {
      {"fatal: not a git repository (or any of the parent directories): .git", "git_no_repo"},
      {"nothing added to commit but untracked files present", "git_nothing_to_commit"},
      {"*** Please tell me who you are.", "git_no_identity"},
      {"CONFLICT (content): Merge conflict in a\nfatal: could not read Username", "git_conflict"},
      {"fatal: 'origin' does not appear to be a git repository", "git_no_remote"},
      {"fatal: unable to access 'https://github.com/x/': The requested URL returned error: 403", "git_no_auth"},
      {"error: 14035 objects", "git_no_auth"},
      {" ! [rejected]        main -> main (fetch first)", "git_behind"},
      {"There is no tracking information for the current branch.", "git_no_upstream"},
      {"You are not currently on a branch.", "git_detached"},
      {"fatal: unable to access 'https://x/': Could not resolve host: x", "git_offline"},
      {"error: src refspec main does not match any", std::nullopt},
  };
  // The text is streamed so that a failure names the input that caused it.
  for (const Case& c : cases) EXPECT_EQ(classify_error(c.text), c.code) << c.text;
}

// An error with a known code gains a first line; one without comes back as cleaned text alone,
// with no empty line before it.
TEST(Errors, MessageCleaned) {
  EXPECT_EQ(error_message("  \x1b[31mfatal: not a git repository (or any of the parent directories): .git\x1b[0m\n"),
            "git_no_repo\nfatal: not a git repository (or any of the parent directories): .git");
  EXPECT_EQ(error_message("\x1b[1merror: src refspec main does not match any\x1b[0m\n"),
            "error: src refspec main does not match any");
}

TEST(Credentials, OnlyGitHubOverHttps) {
  // A token of blanks counts as none, even for the right host.
  EXPECT_EQ(credential_helper("   ", "https://github.com/a/b.git"), "");
  EXPECT_EQ(credential_helper("tok", "https://gitlab.com/a/b.git"), "");
  // Only the exact host counts; an address that merely mentions it gets nothing.
  EXPECT_EQ(credential_helper("tok", "https://github.com.evil.example/a.git"), "");
  // Here the host name stands only in the path, which is cut off before comparing.
  EXPECT_EQ(credential_helper("tok", "https://evil.example/github.com/a.git"), "");
  // The ssh form has no https scheme and is refused before any host is read.
  EXPECT_EQ(credential_helper("tok", "git@github.com:a/b.git"), "");
  // The quote and the outer blanks in the token check two things: the script lines do not contain
  // it, and the variable holds it trimmed but otherwise unchanged, without shell quoting.
  std::string lines = credential_helper(" to'k ", "https://github.com/a/b.git");
  EXPECT_EQ(lines.find("to'k"), std::string::npos) << "the key travels in the environment";
  EXPECT_EQ(credential_env(" to'k ", "https://github.com/a/b.git"),
            (std::vector<std::pair<std::string, std::string>>{{"VELK_GIT_TOKEN", "to'k"}}));
  EXPECT_TRUE(credential_env("tok", "https://gitlab.com/a/b.git").empty());
  EXPECT_TRUE(lines.starts_with("export GIT_TERMINAL_PROMPT=0\n")) << lines;
  // The repository's own helpers are emptied first, then only ours is set.
  EXPECT_NE(lines.find("velk_gc credential.helper ''; velk_gc credential.helper '!f() {"), std::string::npos) << lines;
  // With the hooks path at /dev/null git finds no hook scripts to run.
  EXPECT_NE(lines.find("velk_gc core.hooksPath /dev/null"), std::string::npos) << lines;
  // An empty address is accepted, unlike an address of another host.
  EXPECT_NE(credential_helper("tok", ""), "");
  // User information before the '@' and capitals in the host do not change the answer.
  EXPECT_NE(credential_helper("tok", "https://x-access-token@GitHub.com/a/b"), "");
  EXPECT_TRUE(is_github_https("HTTPS://github.com"));
  EXPECT_FALSE(is_github_https("http://github.com/a"));
}

// The first message gets a blank line and the trailer. The second already has it in lower case, so
// only its trailing white space goes.
TEST(Trailer, AppendedOnce) {
  EXPECT_EQ(coauthor_trailer("Fix parser\n\n"), "Fix parser\n\nCo-Authored-By: VELK <noreply@velk.app>");
  EXPECT_EQ(coauthor_trailer("Fix\n\nco-authored-by: velk <noreply@velk.app>  \n"),
            "Fix\n\nco-authored-by: velk <noreply@velk.app>");
}

TEST(Readers, SmallFunctions) {
  // A quote inside a name closes the quoted word, adds an escaped quote and opens it again. "../x"
  // and the number 5 are left out without leaving a gap.
  EXPECT_EQ(quote_paths(Json{{"paths", {"a'b.txt", "../x", 5, "c d"}}}), "'a'\\''b.txt' 'c d'");
  // A bare string is not taken as a list of one.
  EXPECT_EQ(quote_paths(Json{{"paths", "a"}}), "");
  EXPECT_TRUE(valid_rev("v1.0^"));
  EXPECT_TRUE(valid_rev("HEAD~3"));
  EXPECT_TRUE(valid_rev(""));
  EXPECT_FALSE(valid_rev("HEAD@{1}"));
  EXPECT_FALSE(valid_rev("a b"));
  EXPECT_TRUE(has_msg_marker("x\n VELK_MSG \ny"));
  EXPECT_FALSE(has_msg_marker("VELK_MSG2"));
  // The value loses the second blank before it and the one after it, and the BRANCHX line is not
  // mistaken for BRANCH.
  EXPECT_EQ(line_value("REPO 1\nBRANCH  main \nBRANCHX y\n", "BRANCH"), "main");
  EXPECT_EQ(line_value("REPO 1\n", "REMOTE"), "");
  EXPECT_EQ(ahead_behind("3\t x"), (std::vector<std::int64_t>{3, 0}));
  // The line without a tab is dropped and the other two keep their order.
  EXPECT_EQ(json::dump(remote_list("origin\thttps://h/a\nno tab\nup\tgit@h:b\n")),
            R"([{"name":"origin","url":"https://h/a"},{"name":"up","url":"git@h:b"}])");
}

}  // namespace
}  // namespace velk::code::git
