#pragma once
// Lines and names the code tools print: listings, indents, notebook outputs, change lines and
// the code agent's tool names.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::code::tools {

// A line of a path listing: a leading "./" removed; more than 400 characters cut to 400 plus "…".
std::string listing_line(std::string_view line);
// `line` with its leading `own_indent` replaced by `target_indent`; other lines unchanged.
std::string reindent_line(std::string_view line, std::string_view own_indent, std::string_view target_indent);
// Text of one notebook cell output: "text", else data["text/plain"], else "[<type> output]".
std::string notebook_output_text(const nlohmann::json& output);

// "- <status> `<path>` (+<add> −<del>)" for a change entry.
std::string change_line(const nlohmann::json& change);

// The code agent's tool names, the one list that a saved sub-agent's tools are checked against and
// that its definition is read back with ("bash_ro": bash limited to read-only lines).
std::span<const std::string_view> code_tool_names();

// The code agent's own tool names among a JSON array's strings (exact); none when no list was
// given, an empty list when nothing matched.
std::optional<std::vector<std::string>> known_tool_names(const nlohmann::json* names);

}  // namespace velk::code::tools
