#pragma once
// The chat agent's MCP servers: the user's configured servers and, with a connected GitHub
// account and its option on, the hosted GitHub server, run from the chat's workspace folder.
#include "agent/services.hpp"
#include "settings/app_settings.hpp"

namespace velk::core {
struct AppState;
}

namespace velk::commands {

agent::McpPort chat_mcp_port(core::AppState& state, const settings::AppSettings& settings);

}  // namespace velk::commands
