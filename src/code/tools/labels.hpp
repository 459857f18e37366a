#pragma once
// One-line descriptions of tool calls (status text, sub-agent activity, the advisor's list) and
// the read-only test of a sub-agent's tool list.
#include "code/tools/msg_view.hpp"
#include "code/tools/tool_call.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::code::tools {

// The tool names a read-only sub-agent may use; "bash_ro" is bash limited to read-only lines.
const std::vector<std::string_view>& read_only_tool_names();

// "read a.ts", "$ npm test", "explore: Find the tests", …
std::string tool_call_label(const ToolCall& call);

// A stored tool message's input: its path, pattern, url, query or description, else the first
// line of its body (at most 120 characters); empty when nothing fits.
std::string tool_input_label(const nlohmann::json& input);

// "tool label → state: output" for the newest `count` tool messages, newest first (messages are
// given oldest first).
std::vector<std::string> recent_tool_lines(std::span<const MsgView> messages, std::size_t count);

// Whether a sub-agent definition's tool list (none: every tool) holds read-only tools only.
bool all_read_only(const std::optional<std::vector<std::string>>& tools);

}  // namespace velk::code::tools
