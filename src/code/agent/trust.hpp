#pragma once
// Folder trust at the start of a turn: what a project brings of its own (hooks, verify recipes,
// rules that allow commands, MCP servers, sub-agent definitions), fingerprinted by content, asked
// about once per change, and switched off for the turn until the user trusts it.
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
  std::string category;  // "hooks", "verify", "rules", "mcp", "agents"
  bool operator==(const TrustItem&) const = default;
};

// The server's key, made by the one writer of MCP trust keys (`code::mcp_trust_key`).
std::string mcp_trust_key(const McpServerConfig& server);
// A project's sub-agent definition's key (`code::agent_trust_key`).
std::string agent_trust_key(const SubagentDef& agent);
std::vector<TrustItem> trust_items(const ProjectConfig& config, const std::vector<McpServerConfig>& servers,
                                   const std::vector<SubagentDef>& project_agents = {});
// The items the entry has not decided yet; an adopted entry takes every current item as trusted.
std::vector<TrustItem> pending_trust_items(TrustEntry& entry, const std::vector<TrustItem>& items);
// Asks the user about the pending items; true when they trusted the folder.
bool trust_prompt(TurnContext& ctx, const std::vector<TrustItem>& pending);

// The project's MCP servers whose trust matters: every one the project does not switch off (its
// settings files can switch servers off, never vouch for them).
std::vector<McpServerConfig> servers_needing_trust(TurnContext& ctx, const std::vector<McpServerConfig>& servers);

// The turn's sub-agents: the shared definitions with the project's trusted ones put in, each
// replacing one of the same name (a built-in included).
std::vector<SubagentDef> trusted_subagents(const SubagentSets& sets, const TrustEntry& entry);

// Reduces the turn's configuration to what the user trusts: hooks, allow rules and recipes of an
// untrusted category are emptied. `ask` lets it ask about undecided items and reads the sub-agent
// definitions into the turn (a turn); without it undecided items stay off (a compaction). Gives
// the names of the project's trusted MCP servers.
std::set<std::string> apply_folder_trust(TurnContext& ctx, bool ask);

}  // namespace velk::code::agent
