#pragma once
// The chat agent's MCP servers: those configured for the sandbox workspace folder plus the
// system's own extra servers (the hosted GitHub server when the user connected it), connected on
// the process-wide chat registry; and the window's status list of them.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/prompt_parts.hpp"
#include "agent/services.hpp"
#include "code/mcp/mcp.hpp"

namespace velk::settings {
struct AppSettings;
}

namespace velk::agent {

// The extra servers for the settings: the GitHub server when its option is on and a key is set.
std::vector<code::mcp::McpServer> chat_extra_servers(const settings::AppSettings& settings);
code::mcp::McpServer to_mcp_server(const McpServerEntry& entry);

// Starts or connects the workspace's servers together with `extra` on the program's registry,
// beside the caller; the registry's list of servers for the workspace, those not ready yet
// "starting" (or "error" while they are down).
std::vector<code::mcp::HandlePtr> connect_workspace_mcp(const std::vector<code::mcp::McpServer>& extra,
                                                        const code::mcp::McpContext& context);

struct McpServerState {
  std::string name, source, status, error;
  std::size_t tools = 0;
};
std::vector<McpServerState> server_states(const std::vector<code::mcp::HandlePtr>& handles);
// One object per server, members in the order name, source, status, error, tools.
nlohmann::ordered_json mcp_status_json(const std::vector<McpServerState>& servers);

// The servers as the chat agent's seam gives them: each tool with its short line and signature.
McpServer port_server(const code::mcp::McpHandle& handle);
std::vector<McpServer> port_servers(const std::vector<code::mcp::HandlePtr>& handles);

// The system prompt's section of MCP tools: one line per tool of the ready servers, "(starting)"
// or "(failed: <error>)" for the others, the short form from 15 tools on; empty without any line.
std::string mcp_tools_section(const std::vector<McpServer>& servers);

// The servers of the port, asked on a task of their own and waited for at most `limit`; none
// when they are not there in time (the prompt goes on without them).
std::vector<McpServer> servers_within(const McpPort& port, std::chrono::milliseconds limit);

}  // namespace velk::agent
