#pragma once
// The MCP tools: mcp calls one tool of a connected server with JSON arguments; tools_detail shows
// the parameters of named tools, or the tools of a server named alone. With many tools connected, a
// tool's first call answers with its parameters instead of running.
#include <optional>
#include <string>

#include "code/exec/executor.hpp"

namespace velk::code::exec {

ToolOutput mcp_tool(TurnContext& ctx, const ToolCall& call);
// The parameter step of an mcp call (code::mcp::parameter_step), taken before the call is asked
// about or run: its "Not run yet" answer, or none when the call goes ahead.
std::optional<std::string> mcp_parameters_first(TurnContext& ctx, const ToolCall& call);
ToolOutput tools_detail(TurnContext& ctx, const ToolCall& call);

}  // namespace velk::code::exec
