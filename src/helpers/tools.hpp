#pragma once
// Tool names of the code agent, MCP schema lines and maps, hook inputs of a patch and the tools
// a subagent may use.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::helpers::code {
// The code agent's own tool names among a JSON array's strings (exact); none when no list was
// given, an empty list when nothing matched.
std::optional<std::vector<std::string>> known_tool_names(const nlohmann::json* names);
}  // namespace velk::helpers::code

namespace velk::helpers::code::mcp {
// "name*: type" for one property of an MCP tool's input schema ("*" only when required).
std::string schema_property_line(std::string_view name, const nlohmann::json& schema,
                                 const std::vector<std::string>& required);
// (key, text) pairs of a JSON object in its order: strings as they are, other values as compact
// JSON. A value that is not an object gives none.
std::vector<std::pair<std::string, std::string>> text_map(const nlohmann::json& value);
std::vector<std::pair<std::string, std::string>> text_map(const nlohmann::ordered_json& value);
}  // namespace velk::helpers::code::mcp

namespace velk::helpers::code::hooks {
struct FileChange {
  enum class Kind { add, del, update };
  Kind kind = Kind::add;
  std::string path;
  std::optional<std::string> move_to;  // update only
};
// The workspace resolver: the absolute path inside the project folder, or an error when the
// path leaves it.
using ResolveInFolder = std::function<std::expected<std::string, std::string>(std::string_view folder,
                                                                              std::string_view path)>;
// One {"file_path", "change"} object per changed file, a moved file's target as an extra "add".
std::vector<nlohmann::ordered_json> patch_change_entries(const std::vector<FileChange>& changes,
                                                         std::string_view project_folder,
                                                         const ResolveInFolder& resolve);
}  // namespace velk::helpers::code::hooks

namespace velk::helpers::code::subagents {
// The code agent's tools that a subagent keeps: all but the turned-off ones and "task".
std::vector<std::string_view> allowed_tools(const std::vector<std::string>& turned_off);
}  // namespace velk::helpers::code::subagents
