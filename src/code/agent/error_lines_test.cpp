/*
 * Runs a table of sample outputs through error_lines and compares the returned lines, order and
 * letter case included.
 */
#include "code/agent/error_lines.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::code::agent {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(ErrorLines, PicksTellingLines) {
  struct Case {
    std::string name, output;
    Views lines;
  };
  // In the second case six lines match, so the first two drop out; "Zugriff verweigert" holds none
  // of the words and is skipped.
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
  // The result points into c.output, so the loop takes each case by reference and the table
  // outlives the comparison.
  for (const auto& c : cases) EXPECT_EQ(code::agent::error_lines(c.output), c.lines) << c.name;
}

}  // namespace
}  // namespace velk::code::agent
