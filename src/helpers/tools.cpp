/*
 * Filters tool names against fixed tables, writes MCP schemas and JSON objects as plain text, and
 * turns the file changes of a patch into hook entries. The routines keep no state between calls
 * and work only on their arguments. JSON of an unexpected type is skipped or gets a fallback
 * instead of raising an error.
 */
#include "helpers/tools.hpp"

#include <algorithm>
#include <array>

namespace velk::helpers {

namespace code {
std::optional<std::vector<std::string>> known_tool_names(const nlohmann::json* names) {
  static constexpr std::array<std::string_view, 21> kNames = {
      "ask",   "mcp",   "read",  "list",  "glob",   "grep",    "edit",        "bash",        "kill",
      "plan",  "task",  "open",  "done",  "write",  "patch",   "todos",       "fetch",       "search",
      "bash_ro", "bash_output", "tools_detail"};
  // A null pointer means that no list was given and stays distinct from an empty result: a value
  // that is not an array gives an empty list, not nullopt.
  if (names == nullptr) return std::nullopt;
  std::vector<std::string> kept;
  if (!names->is_array()) return kept;
  for (const auto& n : *names) {
    if (!n.is_string()) continue;
    const auto& s = n.get_ref<const std::string&>();
    // Input order and duplicates are kept, since each match is simply appended.
    if (std::find(kNames.begin(), kNames.end(), s) != kNames.end()) kept.push_back(s);
  }
  return kept;
}
}  // namespace code

namespace code::mcp {
std::string schema_property_line(std::string_view name, const nlohmann::json& schema,
                                 const std::vector<std::string>& required) {
  std::string type = "any";
  if (schema.is_object()) {
    auto t = schema.find("type");
    auto e = schema.find("enum");
    // "type" counts only when it is a string. A list such as ["string", "null"] falls through to
    // "enum" if an enum array is present, else the line says "any".
    if (t != schema.end() && t->is_string()) type = t->get<std::string>();
    else if (e != schema.end() && e->is_array()) type = "enum";
  }
  bool is_required = std::find(required.begin(), required.end(), name) != required.end();
  return std::string(name) + (is_required ? "*" : "") + ": " + type;
}

namespace {
// One template serves both JSON types, so each keeps its own iteration order: json sorts by key,
// ordered_json keeps insertion order.
template <class J>
std::vector<std::pair<std::string, std::string>> text_map_of(const J& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    out.emplace_back(it.key(), it.value().is_string() ? it.value().template get<std::string>() : it.value().dump());
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> text_map(const nlohmann::json& value) { return text_map_of(value); }
std::vector<std::pair<std::string, std::string>> text_map(const nlohmann::ordered_json& value) {
  return text_map_of(value);
}
}  // namespace code::mcp

namespace code::hooks {
std::vector<nlohmann::ordered_json> patch_change_entries(const std::vector<FileChange>& changes,
                                                         std::string_view project_folder,
                                                         const ResolveInFolder& resolve) {
  auto resolved = [&](const std::string& path) {
    // A path the resolver refuses is reported as it was written, so the change still gets its
    // entry.
    auto r = resolve(project_folder, path);
    return r ? *r : path;
  };
  // ordered_json keeps "file_path" ahead of "change" when an entry is dumped.
  std::vector<nlohmann::ordered_json> out;
  for (const auto& c : changes) {
    const char* kind = c.kind == FileChange::Kind::add ? "add" : c.kind == FileChange::Kind::del ? "delete" : "update";
    out.push_back({{"file_path", resolved(c.path)}, {"change", kind}});
    // A move from c.txt to d.txt gives two entries, "update" for c.txt and then "add" for d.txt. A
    // move_to on an added or deleted file is ignored.
    if (c.kind == FileChange::Kind::update && c.move_to)
      out.push_back({{"file_path", resolved(*c.move_to)}, {"change", "add"}});
  }
  return out;
}
}  // namespace code::hooks

namespace code::subagents {
std::vector<std::string_view> allowed_tools(const std::vector<std::string>& turned_off) {
  static constexpr std::array<std::string_view, 20> kTools = {
      "read", "list", "glob", "grep",  "write", "edit",   "patch", "bash", "bash_output", "kill",
      "todos", "ask", "fetch", "search", "plan", "task", "open",  "mcp",  "tools_detail", "done"};
  std::vector<std::string_view> out;
  // The result follows the order of kTools, whatever the order of turned_off, and unknown names
  // there have no effect. The returned views point at string literals, so they stay valid after
  // the call.
  for (auto t : kTools)
    if (t != "task" && std::find(turned_off.begin(), turned_off.end(), t) == turned_off.end()) out.push_back(t);
  return out;
}
}  // namespace code::subagents

}  // namespace velk::helpers
