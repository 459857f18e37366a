/*
 * Checks the label helpers on parsed replies, stored JSON inputs and message views, and the
 * read-only test on tool lists. The call labels start from reply text and run through
 * parse_tool_calls, so those cases depend on the parser as well as on the label code.
 */
#include "code/tools/labels.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

namespace velk::code::tools {
namespace {

TEST(ToolLabels, CallLabels) {
  struct Case {
    std::string reply, label;
  };
  // The read path loses its surrounding blanks while the fetch url keeps them. The empty names
  // attribute falls back to the trimmed body, and mcp without attributes leaves just the dot.
  std::vector<Case> cases = {
      {"<read file=' a.ts '/>", "read a.ts"},
      {"<read/>", "read "},
      {"<write path='w.py'>x</write>", "write w.py"},
      {"<edit path='e.rs'><old>a</old><new>b</new></edit>", "edit e.rs"},
      {"<bash>npm test\r\nnpm run lint</bash>", "$ npm test"},
      {"<bash></bash>", "$ "},
      {"<grep pattern='fn main'/>", "grep fn main"},
      {"<glob pattern='**/*.ts'/>", "glob **/*.ts"},
      {"<search query='rust regex'/>", "search: rust regex"},
      {"<task description='Find the tests'>go</task>", "explore: Find the tests"},
      {"<task agent='general' description='d'>go</task>", "general: d"},
      {"<mcp/>", "."},
      {"<mcp server='gh' tool='issues'/>", "gh.issues"},
      {"<tools_detail names=''> git.status \n</tools_detail>", "tools git.status"},
      {"<tools_detail names='a,b'/>", "tools a,b"},
      {"<fetch url=' https://x '/>", " https://x "},
      {"<open url='http://localhost:5173'/>", "http://localhost:5173"},
      {"<patch>*** Begin Patch\n*** End Patch</patch>", "patch"},
      {"<kill id='3'/>", "kill"},
      {"<todos>[ ] a</todos>", "todos"},
  };
  // at(0) throws when a reply yields no call, so a broken row cannot read past the end.
  for (const auto& c : cases) EXPECT_EQ(tool_call_label(parse_tool_calls(c.reply).calls.at(0)), c.label) << c.reply;
}

TEST(ToolLabels, InputLabels) {
  EXPECT_EQ(tool_input_label(json::Json{{"path", ""}, {"pattern", "fn main"}}), "fn main");
  // The url wins because the lookup order puts it before description, whatever the order in the
  // object.
  EXPECT_EQ(tool_input_label(json::Json{{"description", "d"}, {"url", "u"}}), "u");
  EXPECT_EQ(tool_input_label(json::Json{{"body", std::string(300, 'x')}}), std::string(120, 'x'));
  EXPECT_EQ(tool_input_label(json::Json{{"body", "first\r\nsecond"}}), "first");
  // The limit counts characters: one "é" and 119 "y" make 120 characters but 121 bytes.
  EXPECT_EQ(tool_input_label(json::Json{{"body", "é" + std::string(200, 'y')}}), "é" + std::string(119, 'y'));
  // A path that is not a string is skipped, and there is no body to fall back on.
  EXPECT_EQ(tool_input_label(json::Json{{"path", 3}}), "");
  EXPECT_EQ(tool_input_label(json::Json::array({"path"})), "");
  EXPECT_EQ(tool_input_label(json::Json("text")), "");
}

TEST(ToolLabels, RecentToolLines) {
  // The inputs are named variables because MsgView stores only a pointer to them; they must
  // outlive the messages.
  const json::Json read_input{{"path", "src/a.rs"}};
  const json::Json bash_input{{"body", "cargo test"}};
  std::vector<MsgView> messages = {
      {"user", "hi", "", nullptr, "", "", ""},
      {"tool", "", "read", &read_input, "fn main() {}", "", "done"},
      {"tool", "", "bash", &bash_input, std::string_view("ok"), "", "error"},
      {"assistant", "Done.", "", nullptr, "", "", ""},
  };
  // The user and assistant entries are left out, and the later bash call comes before the read
  // call.
  EXPECT_EQ(recent_tool_lines(messages, 12),
            (std::vector<std::string>{"bash cargo test → error: ok", "read src/a.rs → done: fn main() {}"}));
  EXPECT_EQ(recent_tool_lines(messages, 1), (std::vector<std::string>{"bash cargo test → error: ok"}));
  EXPECT_TRUE(recent_tool_lines(messages, 0).empty());
  // Kept in a variable because the view's output does not own its text.
  const std::string long_output(1000, 'z');
  std::vector<MsgView> long_one = {{"tool", "", "bash", nullptr, long_output, "", "done"}};
  // Of 1000 characters 300 are kept, so the marker reports 700 cut.
  EXPECT_NE(recent_tool_lines(long_one, 1).at(0).find("[… 700 characters cut …]"), std::string::npos);
}

TEST(ToolLabels, ReadOnlyDefinitions) {
  using Tools = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(all_read_only(Tools{{"read", "grep", "bash_ro"}}));
  EXPECT_FALSE(all_read_only(Tools{{"read", "write"}}));
  // Names are compared exactly, so a capital letter is enough to fail.
  EXPECT_FALSE(all_read_only(Tools{{"Read"}}));
  EXPECT_FALSE(all_read_only(std::nullopt));
  EXPECT_TRUE(all_read_only(Tools{std::vector<std::string>{}}));
  // Pins the size of the list, so adding or removing a name has to be matched here.
  EXPECT_EQ(read_only_tool_names().size(), 15u);
}

}  // namespace
}  // namespace velk::code::tools
