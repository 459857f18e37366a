#pragma once
// The chat agent's MCP servers: those configured for the sandbox workspace folder plus the
// system's own extra servers (the hosted GitHub server when the user connected it), connected on
// the process-wide chat registry; and the window's status list of them.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "agent/prompt_parts.hpp"
#include "code/mcp/mcp.hpp"

namespace velk::settings {
struct AppSettings;
}

namespace velk::agent {

// The extra servers for the settings: the GitHub server when its option is on and a key is set.
std::vector<code::mcp::McpServer> chat_extra_servers(const settings::AppSettings& settings);
code::mcp::McpServer to_mcp_server(const McpServerEntry& entry);

// Starts or connects the workspace's servers together with `extra` on the chat registry and waits
// for them; the registry's list of servers for the workspace.
std::vector<code::mcp::HandlePtr> connect_workspace_mcp(const std::vector<code::mcp::McpServer>& extra,
                                                        const code::mcp::McpContext& context);

struct McpServerState {
  std::string name, source, status, error;
  std::size_t tools = 0;
};
std::vector<McpServerState> server_states(const std::vector<code::mcp::HandlePtr>& handles);
// One object per server, members in the order name, source, status, error, tools.
nlohmann::ordered_json mcp_status_json(const std::vector<McpServerState>& servers);

}  // namespace velk::agent
