// Tool calls as the hook protocol sees them, and replacement inputs applied back.
#include <gtest/gtest.h>

#include "code/hooks/hooks.hpp"

namespace velk::code::hooks {
namespace {

using tools::EditPair;
using tools::ToolCall;

const std::string kProject = "/home/velk/code/p";

// Builds a call with attributes before body and edits, since most cases need only attributes. The
// aggregate below takes them in another order.
ToolCall call(std::string name, std::map<std::string, std::string> attrs = {}, std::string body = {},
              std::vector<EditPair> edits = {}) {
  return ToolCall{std::move(name), std::move(body), std::move(edits), std::move(attrs), false};
}

// Covers renamed tools, the composed mcp names and the fallback.
TEST(HookNames, Table) {
  EXPECT_EQ(hook_tool_name(call("read")), "Read");
  EXPECT_EQ(hook_tool_name(call("patch")), "Edit");
  EXPECT_EQ(hook_tool_name(call("list")), "LS");
  EXPECT_EQ(hook_tool_name(call("todos")), "TodoWrite");
  EXPECT_EQ(hook_tool_name(call("kill")), "KillShell");
  EXPECT_EQ(hook_tool_name(call("mcp", {{"server", "gh"}, {"tool", "search"}})), "mcp__gh__search");
  // Without server and tool only the separators remain, two underscores on each side.
  EXPECT_EQ(hook_tool_name(call("mcp")), "mcp____");
  // "done" is not in the table and comes back unchanged.
  EXPECT_EQ(hook_tool_name(call("done")), "done");
}

// The expected texts list their keys alphabetically, not in the order in which tool_input_json
// writes them.
TEST(ToolInput, PerTool) {
  // "Yes" counts as true whatever its case, and 30 seconds become 30000 milliseconds.
  EXPECT_EQ(json::dump(tool_input_json(call("bash", {{"timeout", "30"}, {"background", "Yes"}}, "ls"), kProject)),
            R"({"command":"ls","run_in_background":true,"timeout":30000})");
  // "30s" is no number and gives null instead of 30; "on" does not count as true.
  EXPECT_EQ(json::dump(tool_input_json(call("bash", {{"timeout", "30s"}, {"background", "on"}}, "ls"), kProject)),
            R"({"command":"ls","run_in_background":false,"timeout":null})");
  // "+5" is read as 5, and the missing limit shows up as null instead of being left out.
  EXPECT_EQ(json::dump(tool_input_json(call("read", {{"path", "src/a.ts"}, {"offset", "+5"}}), kProject)),
            R"({"file_path":"/home/velk/code/p/src/a.ts","limit":null,"offset":5})");
  // A path that leaves the project is passed on as written, so hooks see what the call asked for.
  EXPECT_EQ(json::dump(tool_input_json(call("read", {{"path", "../../etc/passwd"}}), kProject)),
            R"({"file_path":"../../etc/passwd","limit":null,"offset":null})");
  // Three pairs go into "edits", while the top-level strings carry only the first, "1" and "2".
  EXPECT_EQ(json::dump(tool_input_json(call("edit", {{"path", "a"}}, "", {{"1", "2"}, {"3", "4"}, {"5", "6"}}), kProject)),
            R"({"edits":[{"new_string":"2","old_string":"1"},{"new_string":"4","old_string":"3"},{"new_string":"6","old_string":"5"}],)"
            R"("file_path":"/home/velk/code/p/a","new_string":"2","old_string":"1"})");
  EXPECT_EQ(json::dump(tool_input_json(call("edit"), kProject)),
            R"({"edits":[],"file_path":"","new_string":"","old_string":""})");
  EXPECT_EQ(json::dump(tool_input_json(call("search", {{"query", ""}}, "  find me "), kProject)), R"({"query":"find me"})");
  // The body's JSON is not forced into an object.
  EXPECT_EQ(json::dump(tool_input_json(call("mcp", {}, "42"), kProject)), "42");
  EXPECT_EQ(json::dump(tool_input_json(call("mcp", {}, "not json"), kProject)), "{}");
  EXPECT_EQ(json::dump(tool_input_json(call("fetch", {{"url", "https://x"}}), kProject)), R"({"prompt":"","url":"https://x"})");
  // glob has no shape of its own, so its attributes are copied and the resolved file_path is
  // added.
  EXPECT_EQ(json::dump(tool_input_json(call("glob", {{"pattern", "*.ts"}, {"path", "src"}}), kProject)),
            R"({"file_path":"/home/velk/code/p/src","path":"src","pattern":"*.ts"})");
}

// Three file sections give four inputs, because moving b.txt adds an entry for c.txt right after
// its update.
TEST(PatchInputs, OnePerTouchedFile) {
  std::string body =
      "*** Begin Patch\n*** Update File: a.txt\n@@\n-x\n+y\n*** Update File: b.txt\n*** Move to: c.txt\n@@\n-1\n+2\n"
      "*** Delete File: d.txt\n*** End Patch\n";
  auto inputs = patch_files(call("patch", {}, body), kProject);
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(json::dump(inputs[0]), R"({"change":"update","file_path":"/home/velk/code/p/a.txt"})");
  EXPECT_EQ(json::dump(inputs[1]), R"({"change":"update","file_path":"/home/velk/code/p/b.txt"})");
  EXPECT_EQ(json::dump(inputs[2]), R"({"change":"add","file_path":"/home/velk/code/p/c.txt"})");
  EXPECT_EQ(json::dump(inputs[3]), R"({"change":"delete","file_path":"/home/velk/code/p/d.txt"})");
  // Text that is no patch comes back as one raw input, not as an empty list.
  auto raw = patch_files(call("patch", {}, "nothing here"), kProject);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(json::dump(raw[0]), R"({"patch":"nothing here"})");
}

// Each case offers a replacement and checks which part of the call changes.
TEST(UpdatedInput, OnlyTheKeysHooksMayChange) {
  // file_path is taken over and made relative to the project, while the offset of 9 is ignored and
  // "3" stays.
  ToolCall read = call("read", {{"path", "a.txt"}, {"offset", "3"}});
  EXPECT_EQ(apply_updated_input(read, Json{{"file_path", kProject + "/docs/b.md"}, {"offset", 9}}, kProject).attrs,
            (std::map<std::string, std::string>{{"offset", "3"}, {"path", "docs/b.md"}}));
  // A target outside the project leaves the whole call equal to the original, as does an array in
  // place of an object.
  EXPECT_EQ(apply_updated_input(read, Json{{"file_path", "/etc/passwd"}}, kProject), read);
  EXPECT_EQ(apply_updated_input(read, Json::array({1}), kProject), read);
  ToolCall edit = call("edit", {}, "", {{"a", "b"}, {"c", "d"}});
  // Half a pair is not applied: without old_string both edits stay.
  EXPECT_EQ(apply_updated_input(edit, Json{{"new_string", "z"}}, kProject), edit);
  EXPECT_EQ(apply_updated_input(edit, Json{{"old_string", "a"}, {"new_string", "z"}}, kProject).edits,
            (std::vector<EditPair>{{"a", "z"}}));
  // A command that is a number is ignored, so the original body still stands.
  EXPECT_EQ(apply_updated_input(call("bash", {}, "rm x"), Json{{"command", 5}}, kProject).body, "rm x");
  EXPECT_EQ(apply_updated_input(call("write", {}, "old"), Json{{"content", "new"}}, kProject).body, "new");
  // The call had no query before; the replacement creates the attribute.
  EXPECT_EQ(apply_updated_input(call("search"), Json{{"query", "q"}}, kProject).attrs.at("query"), "q");
}

}  // namespace
}  // namespace velk::code::hooks
