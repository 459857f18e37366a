#pragma once
// The MCP tools: mcp calls one tool of a connected server with JSON arguments; tools_detail shows
// the parameters of named tools. With many tools connected, a tool's first call answers with its
// parameters instead of running.
#include "code/exec/executor.hpp"

namespace velk::code::exec {

ToolOutput mcp_tool(TurnContext& ctx, const ToolCall& call);
ToolOutput tools_detail(TurnContext& ctx, const ToolCall& call);

}  // namespace velk::code::exec
