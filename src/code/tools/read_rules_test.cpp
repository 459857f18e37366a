#include "code/tools/read_rules.hpp"

#include <gtest/gtest.h>

namespace velk::code::tools {
namespace {

using Views = std::vector<std::string_view>;

// Stands in for the rule matcher: "read:<prefix>" denies every path under project/<prefix>.
const ReadRuleMatches kMatches = [](const std::vector<std::string>& rules, std::string_view project,
                                    std::string_view full) {
  for (const auto& r : rules) {
    if (!r.starts_with("read:")) continue;
    // The match needs the exact path or a "/" after it, so "read:secret" denies "secret/key.pem"
    // but not "secretive.txt".
    std::string denied = std::string(project) + "/" + r.substr(5);
    if (full == denied || full.starts_with(denied + "/")) return true;
  }
  return false;
};

const GrepLinePath kGrepPath = [](std::string_view line) -> std::optional<std::string> {
  // Separators, empty lines and bracketed notes name no path. From any other line the text before
  // the first ":" is taken, so "secret/a:3:x" names "secret/a".
  if (line.empty() || line == "--" || line.starts_with('[')) return std::nullopt;
  return std::string(line.substr(0, line.find(':')));
};

TEST(ReadRuleFilter, FullPath) {
  std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/p", "././a/b//", "/p/a/b"},
      {"/p/", "a", "/p/a"},
      {"/p//", "./", "/p/"},
  };
  for (const auto& [folder, text, full] : cases) EXPECT_EQ(full_rule_path(folder, text), full) << text;
}

TEST(ReadRuleFilter, ListLines) {
  std::vector<std::string> rules = {"read:secret"};
  std::size_t hidden = 0;
  ReadRuleContext ctx{"/p", rules, "/p", kMatches};
  // The first line is denied only if both " (skipped)" and the final "/" are taken off before the
  // matcher sees the path.
  auto kept = list_line_filter({"secret/ (skipped)", "src/", "secret/key.pem", "secretive.txt"}, ctx, hidden);
  EXPECT_EQ(kept, (Views{"src/", "secretive.txt"}));
  EXPECT_EQ(hidden, 2u);

  std::vector<std::string> other = {"read:elsewhere"};
  hidden = 0;
  ReadRuleContext open{"/p", other, "/p", kMatches};
  // A kept line comes back as it stood, with its mark.
  EXPECT_EQ(list_line_filter({"secret/ (skipped)"}, open, hidden), (Views{"secret/ (skipped)"}));
  EXPECT_EQ(hidden, 0u);
}

TEST(ReadRuleFilter, GlobAndGrepLines) {
  std::vector<std::string> rules = {"read:secret"};
  ReadRuleContext ctx{"/p/", rules, "/p", kMatches};
  std::size_t hidden = 0;
  // "[secret] note" stays although it holds the denied name, and "./ok.txt" keeps its "./" because
  // the path is cleaned only for the matcher.
  EXPECT_EQ(glob_line_filter({"[secret] note", "secret/a", "./ok.txt"}, ctx, hidden), (Views{"[secret] note", "./ok.txt"}));
  EXPECT_EQ(hidden, 1u);
  hidden = 0;
  EXPECT_EQ(grep_line_filter({"--", "", "[limit]", "secret/a:3:x", "src/b:1:y"}, ctx, kGrepPath, hidden),
            (Views{"--", "", "[limit]", "src/b:1:y"}));
  EXPECT_EQ(hidden, 1u);
}

TEST(ReadRuleFilter, WholeOutput) {
  std::vector<std::string> rules = {"read:secret", "edit:x"};
  // The "\r" and the final line break are lost in the split, and the note follows on a line of its
  // own.
  EXPECT_EQ(drop_read_denied_lines(ListingTool::glob, rules, "/p", "a\r\nsecret/b\nc\n", "/p", kMatches, kGrepPath),
            "a\nc\n[1 hidden by the project's read rules]");
  EXPECT_EQ(drop_read_denied_lines(ListingTool::list, rules, "/p", "secret/\nsecret/x", "/p", kMatches, kGrepPath),
            "\n[2 hidden by the project's read rules]");
  EXPECT_EQ(drop_read_denied_lines(ListingTool::grep, rules, "/p", "a:1:x\nb:2:y", "/p", kMatches, kGrepPath),
            "a:1:x\nb:2:y");
  // An edit rule does not switch the filter on, so even the "\r\n" survives.
  std::vector<std::string> no_read = {"edit:secret"};
  EXPECT_EQ(drop_read_denied_lines(ListingTool::list, no_read, "/p", "secret/\r\n", "/p", kMatches, kGrepPath),
            "secret/\r\n");
}

}  // namespace
}  // namespace velk::code::tools
