#include "helpers/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::helpers {
namespace {

using Views = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

TEST(FormUrlencode, EncodesLikeHtmlForms) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"wetter in k\xC3\xB6ln", "wetter+in+k%C3%B6ln"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"50% off", "50%25+off"},
      {"node.js_v2~beta-1", "node.js_v2~beta-1"},
      {"  a ", "++a+"},
      {"a/b:c\n\r\t", "a%2Fb%3Ac%0A%0D%09"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
}

TEST(ShellQuote, AlwaysOneSingleQuotedWord) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"it's", R"('it'\''s')"},
      {"a'b'c", R"('a'\''b'\''c')"},
      {"$HOME `x` \"y\"\nz", "'$HOME `x` \"y\"\nz'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(code::shell_quote(in), out) << in;
}

TEST(ErrorLines, PicksTellingLines) {
  struct Case {
    std::string name, output;
    Views lines;
  };
  std::vector<Case> cases = {
      {"only header and exit code", "exit code 1\nOutput:\n", {}},
      {"last four error lines",
       "Error 1\nok\nError 2\nERROR 3\nFehler 4\nerror 5\nError 6\n",
       {"ERROR 3", "Fehler 4", "error 5", "Error 6"}},
      {"words of both languages", "x\nbuild FAILED\nZugriff verweigert\npermission denied\n",
       {"build FAILED", "permission denied"}},
      {"no error words: last remaining line", "first\n  second  \n</result>\n<result x>\nexit code 0\nList:\n",
       {"second"}},
      {"empty", "", {}},
      {"crlf lines trimmed", "cannot open\r\n", {"cannot open"}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::error_lines(c.output), c.lines) << c.name;
}

TEST(ClaimsAttr, NormalisesClaimedPaths) {
  // Stands in for the code agent's normaliser: "~" to the home folder, trailing "/" removed.
  code::agent::NormalizePath normalize = [](std::string_view p) {
    std::string s(p);
    if (s.starts_with("~")) s = "/home/velk" + s.substr(1);
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
  };
  EXPECT_EQ(code::agent::claims_attr(" ./src/a.cpp , ~/notes/,, /etc/x", "/home/velk/proj", normalize),
            (Strings{"/home/velk/proj/src/a.cpp", "/home/velk/notes", "/etc/x"}));
  EXPECT_EQ(code::agent::claims_attr("././b,b", "/s", normalize), (Strings{"/s/b", "/s/b"}));
  EXPECT_EQ(code::agent::claims_attr(std::nullopt, "/s", normalize), Strings{});
  EXPECT_EQ(code::agent::claims_attr(" , ", "/s", normalize), Strings{});
}

TEST(NeededResults, ListsFinishedNeedsInNeedOrder) {
  std::vector<team::PlanPart> plan = {{1, {}}, {2, {}}, {3, {2, 1}}, {4, {3, 9, 1}}};
  std::vector<std::optional<std::string>> results = {"one", "two", std::nullopt, std::nullopt};
  EXPECT_EQ(team::needed_results(plan, results, 2), "Part 2: two\n\nPart 1: one");
  EXPECT_EQ(team::needed_results(plan, results, 3), "Part 1: one");  // 3 unfinished, 9 unknown
  EXPECT_EQ(team::needed_results(plan, results, 0), "");
}

}  // namespace
}  // namespace velk::helpers
