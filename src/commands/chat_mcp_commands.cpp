/*
 * Connects the chat agent, and the window's status command, to the MCP servers of the workspace
 * folder. Listing servers and asking for the status both go through `connect_workspace_mcp` with
 * freshly read settings. Waiting for a server, tool details and tool calls connect nothing new:
 * they look the server up by name in the registry on each call, so a name not found there is
 * answered as unknown.
 */
#include "commands/chat_mcp_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "agent/mcp_status.hpp"
#include "code/mod/trust.hpp"
#include "commands/code_sandbox.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

code::mcp::McpContext chat_mcp_context(core::AppState& state) {
  return code::mcp::McpContext{code_sandbox(state), code::trusted_file_path()};
}

// Skips null handles and returns the first match; null means that the workspace folder has no
// server of that name, which callers check before use.
code::mcp::HandlePtr find_server(std::string_view name) {
  for (const auto& h : code::mcp::folder_servers(code::mcp::registry(), code::mcp::kWorkspaceFolder))
    if (h && h->entry.name == name) return h;
  return nullptr;
}

}  // namespace

agent::McpPort chat_mcp_port(core::AppState& state) {
  agent::McpPort port;
  // The context is made once per port and copied into the closure, while the vault is read again
  // on each listing, so changed settings count from the next one.
  code::mcp::McpContext context = chat_mcp_context(state);
  vault::Vault vault = state.vault;
  port.servers = [context, vault] {
    return agent::port_servers(agent::connect_workspace_mcp(agent::chat_extra_servers(vault::read_settings(vault)), context));
  };
  port.await_server = [](std::string_view server, std::chrono::steady_clock::time_point until,
                         std::stop_token stop) -> std::optional<agent::McpServer> {
    // Only an unknown name gives nullopt. The result of the wait is dropped, and the server is
    // described as it stands afterwards, whether ready or not.
    auto h = find_server(server);
    if (!h) return std::nullopt;
    (void)code::mcp::await_ready(h, until, std::move(stop));
    return agent::port_server(*h);
  };
  // Failures come back as plain text in place of the detail, so the caller gets a string in every
  // case.
  port.tool_detail = [](std::string_view server, std::string_view tool) -> std::string {
    auto h = find_server(server);
    if (!h) return std::string(server) + ": no such server";
    for (const auto& t : code::mcp::server_tools(*h))
      if (t.name == tool) return code::mcp::tool_detail(server, t);
    return std::string(server) + "." + std::string(tool) + ": no such tool";
  };
  // Two kinds of failure stay apart: an unknown server or a call that did not go through is the
  // error string, while a tool that answered with a failure is a normal result. The flag is
  // inverted on the way: `success` false becomes true in the second field.
  port.call_tool = [](std::string_view server, std::string_view tool,
                      const nlohmann::json& arguments, std::stop_token stop,
                      std::chrono::steady_clock::time_point wait_until) -> std::expected<agent::McpPort::Result, std::string> {
    auto h = find_server(server);
    if (!h) return std::unexpected("Unknown MCP server '" + std::string(server) + "'.");
    auto result = code::mcp::call_tool(h, tool, arguments, stop, wait_until);
    if (!result) return std::unexpected(result.error());
    return agent::McpPort::Result{result->text, !result->success};
  };
  return port;
}

void register_chat_mcp_commands(core::Dispatcher& d) {
  d.register_handler("chat_mcp_status", [](const core::Args&, core::CommandContext& ctx) -> core::Answer {
    // The settings are copied first; the servers' starts are then begun without holding them, and
    // the answer says at once which are ready, starting or failed (the window asks again while
    // one is starting).
    auto extra = agent::chat_extra_servers(vault::read_settings(ctx.state.vault));
    auto handles = agent::connect_workspace_mcp(extra, chat_mcp_context(ctx.state));
    return core::Value(agent::mcp_status_json(agent::server_states(handles)));
  });
}

}  // namespace velk::commands
