#pragma once
// Folder trust at the start of a turn: what a project brings of its own (hooks, verify recipes,
// rules that allow commands, MCP servers), fingerprinted by content, asked about once per change,
// and switched off for the turn until the user trusts it.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "code/agent/context.hpp"
#include "code/mod/trust.hpp"

namespace velk::code::agent {

struct TrustItem {
  std::string key;
  std::string label;     // MCP servers only
  std::string category;  // "hooks", "verify", "rules", "mcp"
  bool operator==(const TrustItem&) const = default;
};

// "[\"a\", \"b\"]" and "{\"k\": \"v\"}" as the fingerprints read lists and maps.
std::string list_text(const std::vector<std::string>& list);
std::string map_text(const std::map<std::string, std::string>& map);

std::string mcp_trust_key(const McpServerConfig& server);
std::vector<TrustItem> trust_items(const ProjectConfig& config, const std::vector<McpServerConfig>& servers);
// The items the entry has not decided yet; an adopted entry takes every current item as trusted.
std::vector<TrustItem> pending_trust_items(TrustEntry& entry, const std::vector<TrustItem>& items);
// Asks the user about the pending items; true when they trusted the folder.
bool trust_prompt(TurnContext& ctx, const std::vector<TrustItem>& pending);

// The project's MCP servers whose trust matters (not switched off, not switched on by the user).
std::vector<McpServerConfig> servers_needing_trust(TurnContext& ctx, const std::vector<McpServerConfig>& servers);

// Reduces the turn's configuration to what the user trusts: hooks, allow rules and recipes of an
// untrusted category are emptied. `ask` lets it ask about undecided items (a turn); without it
// undecided items stay off (a compaction). Gives the names of the project's trusted MCP servers.
std::set<std::string> apply_folder_trust(TurnContext& ctx, bool ask);

}  // namespace velk::code::agent
