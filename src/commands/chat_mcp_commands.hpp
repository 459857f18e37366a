#pragma once
// The chat agent's MCP servers: the window's status command and the agent's MCP seam, both on the
// process-wide chat registry for the sandbox workspace folder.
#include "agent/services.hpp"

namespace velk::core {
class Dispatcher;
struct AppState;
}  // namespace velk::core

namespace velk::commands {

// The chat agent's MCP port: the workspace's ready servers, their tool details and tool calls.
agent::McpPort chat_mcp_port(core::AppState& state);

// chat_mcp_status
void register_chat_mcp_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
