/*
 * Runs the line helpers over small tables of inputs and expected texts, mostly at their limits and
 * fallbacks. The tables print the failing input with the result. The tool name test separates a
 * list without known names from no list at all.
 */
#include "code/tools/lines.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::code::tools {
namespace {

using nlohmann::json;

using Strings = std::vector<std::string>;

TEST(ListingLine, CleansPathLines) {
  // The two lengths lie on either side of the limit: 400 stays whole, 401 is cut.
  std::string exact(400, 'x');
  std::string longer(401, 'y');
  std::vector<std::pair<std::string, std::string>> cases = {
      {"./src/main", "src/main"},
      {"src/./x", "src/./x"},
      {exact, exact},
      {longer, std::string(400, 'y') + "\xE2\x80\xA6"},
      {"./" + exact, exact},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(code::tools::listing_line(in), out) << in.size();
  // Characters, not bytes: 401 two-byte characters are cut after 400 characters.
  std::string umlauts;
  // Each character takes two bytes, so the 400 kept ones are the first 800 bytes.
  for (int i = 0; i < 401; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(code::tools::listing_line(umlauts), umlauts.substr(0, 800) + "\xE2\x80\xA6");
}

TEST(ReindentLine, ReplacesOnlyTheOwnIndentation) {
  struct Case {
    std::string line, own, target, out;
  };
  // The last two rows lack the full own indentation, one having none and one a single blank, so
  // they come back unchanged.
  std::vector<Case> cases = {
      {"  foo();", "  ", "\t\t", "\t\tfoo();"},
      {"    bar();", "  ", "\t", "\t  bar();"},
      {"baz();", "  ", "\t", "baz();"},
      {" x", "  ", "\t", " x"},
  };
  for (const auto& c : cases) EXPECT_EQ(code::tools::reindent_line(c.line, c.own, c.target), c.out) << c.line;
}

TEST(NotebookOutputText, PicksTheTextForm) {
  // The number inside the text array is skipped, giving "ab". The empty array falls through to the
  // type in brackets, and an output_type that is not a string reads as "rich".
  std::vector<std::pair<json, std::string>> cases = {
      {{{"output_type", "stream"}, {"text", "hello\n"}}, "hello\n"},
      {{{"output_type", "stream"}, {"text", {"a", 1, "b"}}}, "ab"},
      {{{"output_type", "stream"}, {"text", json::array()}}, "[stream output]"},
      {{{"output_type", "execute_result"}, {"data", {{"text/plain", {"4", "2"}}}}}, "42"},
      {{{"output_type", "display_data"}, {"data", {{"image/png", "..."}}}}, "[display_data output]"},
      {{{"output_type", 3}}, "[rich output]"},
      {json::object(), "[rich output]"},
  };
  for (const auto& [out, text] : cases) EXPECT_EQ(code::tools::notebook_output_text(out), text) << out.dump();
}

TEST(ChangeLine, FormatsAChangedFile) {
  // The expected text is split before "1" because a hex escape would otherwise take that digit in.
  // In the second row the numeric status is dropped, while the missing del prints null.
  std::vector<std::pair<json, std::string>> cases = {
      {{{"status", "M"}, {"path", "a.txt"}, {"add", 3}, {"del", 1}}, "- M `a.txt` (+3 \xE2\x88\x92" "1)"},
      {{{"status", 1}, {"add", 0}}, "-  `` (+0 \xE2\x88\x92null)"},
  };
  for (const auto& [change, line] : cases) EXPECT_EQ(code::tools::change_line(change), line) << change.dump();
}

TEST(KnownToolNames, KeepsTheCodeAgentsTools) {
  // "Read" fails on case, "shell" is not in the list and 7 is not a string; the rest keep their
  // order.
  json names = {"read", "Read", "bash_ro", "shell", 7, "tools_detail"};
  EXPECT_EQ(code::tools::known_tool_names(&names), (Strings{"read", "bash_ro", "tools_detail"}));
  json none_known = {"x"};
  auto empty = code::tools::known_tool_names(&none_known);
  // Checked before the dereference below, and it shows that an unmatched list is still a list.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(code::tools::known_tool_names(nullptr).has_value());
}

}  // namespace
}  // namespace velk::code::tools
