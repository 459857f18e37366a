/*
 * Builds an MCP port for the chat agent from a given copy of the settings. The listing has
 * `ensure_servers` bring up the servers in the chat registry under the workspace folder; tool
 * details and calls then find them in that same registry and folder. Registry and folder must
 * therefore stay the same in all three closures, or a listed server could not be called.
 */
#include "commands/chat_mcp_port.hpp"

#include "agent/prompt_parts.hpp"
#include "code/mcp/mcp.hpp"
#include "commands/code_sandbox.hpp"
#include "core/app_state.hpp"

namespace velk::commands {
namespace {

// Translates the agent's entries into the MCP code's type. An empty result from
// `github_mcp_server` simply adds no extra server.
std::vector<code::mcp::McpServer> extra_servers(const settings::AppSettings& settings) {
  std::vector<code::mcp::McpServer> out;
  for (const auto& e : agent::github_mcp_server(settings.connectors.github_mcp, settings.api_keys.github)) {
    code::mcp::McpServer s;
    s.name = e.name;
    s.url = e.url;
    s.source = e.origin;
    for (const auto& [k, v] : e.headers) s.headers[k] = v;
    out.push_back(std::move(s));
  }
  return out;
}

// Handles must not be null here, as they are read unchecked; no match gives null.
code::mcp::HandlePtr find_handle(const std::vector<code::mcp::HandlePtr>& handles, std::string_view name) {
  for (const auto& h : handles) {
    if (h->entry.name == name) return h;
  }
  return nullptr;
}

}  // namespace

// The extra servers are worked out once, here, and captured by value: a later change to the
// settings takes effect only in a newly built port.
agent::McpPort chat_mcp_port(core::AppState& state, const settings::AppSettings& settings) {
  code::mcp::McpContext ctx{code_sandbox(state), {}, [] { return false; }};
  auto extra = extra_servers(settings);
  const std::string folder(code::mcp::kWorkspaceFolder);
  agent::McpPort port;
  port.servers = [ctx, extra, folder] {
    std::vector<agent::McpServer> out;
    for (const auto& h : code::mcp::ensure_servers(extra, code::mcp::chat_registry(), ctx, folder)) {
      agent::McpServer s;
      s.name = h->entry.name;
      // A server that is not ready is still listed, but with an empty tool list, since its tools
      // are asked for only in the ready state.
      s.ready = code::mcp::server_status(*h).first == "ready";
      if (s.ready) {
        for (const auto& t : code::mcp::server_tools(*h)) {
          s.tools.push_back(agent::McpTool{t.name, t.description, t.read_only, code::mcp::tool_line(t),
                                           code::mcp::tool_signature(t)});
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  };
  // An unknown server or tool falls back to the joined name, so "files" and "read" would give
  // "files.read".
  port.tool_detail = [folder](std::string_view server, std::string_view tool) {
    auto h = find_handle(code::mcp::folder_servers(code::mcp::chat_registry(), folder), server);
    if (h) {
      for (const auto& t : code::mcp::server_tools(*h)) {
        if (t.name == tool) return code::mcp::tool_detail(server, t);
      }
    }
    return std::string(server) + "." + std::string(tool);
  };
  port.call_tool = [folder](std::string_view server, std::string_view tool,
                            const nlohmann::json& arguments) -> std::expected<agent::McpPort::Result, std::string> {
    auto h = find_handle(code::mcp::folder_servers(code::mcp::chat_registry(), folder), server);
    if (!h) return std::unexpected("Unknown MCP server: " + std::string(server));
    auto done = code::mcp::call_tool(h, tool, arguments);
    if (!done) return std::unexpected(done.error());
    // The second field marks a failure, hence the negation; a tool's own failure keeps its text
    // and is not returned as an error.
    return agent::McpPort::Result{done->text, !done->success};
  };
  return port;
}

}  // namespace velk::commands
