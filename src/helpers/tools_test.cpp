/*
 * Checks the tool name filters, the MCP text helpers and the hook entries of a patch against
 * literal expected values. The cases lean on the fallbacks: wrong JSON types, unknown names and a
 * path the resolver refuses. A small stand-alone resolver replaces the workspace one, so no file
 * system is needed.
 */
#include "helpers/tools.hpp"

#include <gtest/gtest.h>

namespace velk::helpers {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(KnownToolNames, KeepsTheCodeAgentsTools) {
  // "Read" fails on its upper-case letter, "shell" is not in the table and 7 is no string, which
  // leaves three names in their input order.
  json names = {"read", "Read", "bash_ro", "shell", 7, "tools_detail"};
  EXPECT_EQ(code::known_tool_names(&names), (Strings{"read", "bash_ro", "tools_detail"}));
  json none_known = {"x"};
  auto empty = code::known_tool_names(&none_known);
  // Has to be asserted before the dereference below; an empty list and a missing list are
  // different answers.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(code::known_tool_names(nullptr).has_value());
}

TEST(SchemaPropertyLine, WritesNameMarkAndType) {
  Strings required = {"path"};
  struct Case {
    std::string name;
    json schema;
    std::string line;
  };
  // For y and z the type is a list and not a string, so y falls back to its enum and z to "any".
  // pathx gets no mark although "path" is required, because names are compared whole.
  std::vector<Case> cases = {
      {"path", {{"type", "string"}}, "path*: string"},
      {"mode", {{"enum", {"a", "b"}}}, "mode: enum"},
      {"x", json::object(), "x: any"},
      {"y", {{"type", {"string", "null"}}, {"enum", {"a"}}}, "y: enum"},
      {"z", {{"type", {"string", "null"}}}, "z: any"},
      {"pathx", {{"type", "integer"}}, "pathx: integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(code::mcp::schema_property_line(c.name, c.schema, required), c.line);
}

TEST(TextMap, TurnsValuesIntoTexts) {
  // ordered_json makes the expected order PORT, NAME, ON, OBJ; plain json would sort the keys.
  // Values that are not strings appear as their JSON text.
  nlohmann::ordered_json env = {{"PORT", 8080}, {"NAME", "x"}, {"ON", true}, {"OBJ", {{"a", 1}}}};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(code::mcp::text_map(env), (Pairs{{"PORT", "8080"}, {"NAME", "x"}, {"ON", "true"}, {"OBJ", "{\"a\":1}"}}));
  EXPECT_TRUE(code::mcp::text_map(json::array({1})).empty());
}

TEST(PatchChangeEntries, OneInputPerFile) {
  using code::hooks::FileChange;
  // Refuses paths that start with ".." and puts the folder in front of all others, which is enough
  // to reach both outcomes of the lookup.
  code::hooks::ResolveInFolder resolve = [](std::string_view folder,
                                            std::string_view path) -> std::expected<std::string, std::string> {
    if (path.starts_with("..")) return std::unexpected(std::string("Only paths inside the folder."));
    return std::string(folder) + "/" + std::string(path);
  };
  // Four changes give five entries: the move of c.txt adds one for d.txt, and the refused
  // ../out.txt keeps its path as given.
  std::vector<FileChange> changes = {
      {FileChange::Kind::add, "a.txt", std::nullopt},
      {FileChange::Kind::del, "b.txt", std::nullopt},
      {FileChange::Kind::update, "c.txt", "d.txt"},
      {FileChange::Kind::update, "../out.txt", std::nullopt},
  };
  auto entries = code::hooks::patch_change_entries(changes, "/p", resolve);
  std::vector<std::string> dumped;
  // Comparing the dumped text checks the order of the keys as well as their values.
  for (const auto& e : entries) dumped.push_back(e.dump());
  EXPECT_EQ(dumped, (Strings{R"({"file_path":"/p/a.txt","change":"add"})", R"({"file_path":"/p/b.txt","change":"delete"})",
                             R"({"file_path":"/p/c.txt","change":"update"})", R"({"file_path":"/p/d.txt","change":"add"})",
                             R"({"file_path":"../out.txt","change":"update"})"}));
}

TEST(AllowedTools, NeverTheTaskTool) {
  auto without_bash_write = code::subagents::allowed_tools({"bash", "write"});
  // The table holds 20 names; without "task", "bash" and "write" 17 are left.
  EXPECT_EQ(without_bash_write.size(), 17u);
  for (auto t : without_bash_write) EXPECT_TRUE(t != "bash" && t != "write" && t != "task") << t;
  auto only_task = code::subagents::allowed_tools({"task"});
  // Turning off "task" changes nothing, as it is left out anyway: 20 - 1 = 19, the same list as
  // with nothing turned off.
  EXPECT_EQ(only_task.size(), 19u);
  EXPECT_EQ(only_task.front(), "read");
  EXPECT_EQ(only_task.back(), "done");
  EXPECT_EQ(code::subagents::allowed_tools({}), only_task);
}

}  // namespace
}  // namespace velk::helpers
