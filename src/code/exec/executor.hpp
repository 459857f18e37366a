#pragma once
// The tool executor: one call's work on the project and the outside world, by tool name (read,
// list, glob, grep, write/edit/patch, bash, bash_output, kill, open, fetch, search, mcp,
// tools_detail). It checks no permissions (the runner's gate did) and keeps no state between calls.
#include <optional>
#include <string>
#include <vector>

#include "code/exec/prepare.hpp"
#include "code/exec/turn_context.hpp"

namespace velk::code::exec {

struct ToolOutput {
  std::string text;  // plain English for the model
  bool ok = true;
  // When the text is the core's own words (not a program's output): the same for the window.
  std::optional<Said> said;
};

// `msg` is the call's tool message (the shell shows a running command's output in it).
ToolOutput execute_tool(std::vector<PreparedChange> changes, TurnContext& ctx, const ToolCall& call, const Msg& msg);

// The twenty names of the code agent's tool set, in the order the unknown-tool answer lists them.
const std::vector<std::string>& tool_set_names();

}  // namespace velk::code::exec
