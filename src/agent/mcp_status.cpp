#include "agent/mcp_status.hpp"

#include <nlohmann/json.hpp>

#include "settings/app_settings.hpp"

namespace velk::agent {

code::mcp::McpServer to_mcp_server(const McpServerEntry& entry) {
  code::mcp::McpServer s;
  s.name = entry.name;
  s.url = entry.url;
  s.source = entry.origin;
  for (const auto& [name, value] : entry.headers) s.headers[name] = value;
  return s;
}

std::vector<code::mcp::McpServer> chat_extra_servers(const settings::AppSettings& settings) {
  std::vector<code::mcp::McpServer> out;
  for (const auto& e : github_mcp_server(settings.connectors.github_mcp, settings.api_keys.github))
    out.push_back(to_mcp_server(e));
  return out;
}

std::vector<code::mcp::HandlePtr> connect_workspace_mcp(const std::vector<code::mcp::McpServer>& extra,
                                                        const code::mcp::McpContext& context) {
  return code::mcp::ensure_servers(extra, code::mcp::chat_registry(), context, code::mcp::kWorkspaceFolder);
}

std::vector<McpServerState> server_states(const std::vector<code::mcp::HandlePtr>& handles) {
  std::vector<McpServerState> out;
  for (const auto& h : handles) {
    if (!h) continue;
    auto [state, error] = code::mcp::server_status(*h);
    out.push_back({h->entry.name, h->entry.source, state, error, code::mcp::server_tools(*h).size()});
  }
  return out;
}

nlohmann::ordered_json mcp_status_json(const std::vector<McpServerState>& servers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : servers) {
    nlohmann::ordered_json o;
    o["name"] = s.name;
    o["source"] = s.source;
    o["status"] = s.status;
    o["error"] = s.error;
    o["tools"] = s.tools;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace velk::agent
