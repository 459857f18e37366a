#pragma once
// Sub-agent definitions: the built-in agents explore and general, and Markdown files with a front
// matter block in the sandbox user's and the project's agent folders.
//
//   auto sets = code::subagents::load_agent_sets(sandbox, "/home/velk/code/demo");
//   auto agents = code::subagents::merge_agents(sets, [&](const AgentDef& a) { return trusted(a); });
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velk::code {
class Sandbox;
}

namespace velk::code::subagents {

struct AgentDef {
  std::string name;         // ASCII letters, digits, "-" and "_"; never empty
  std::string description;
  std::string prompt;
  std::string model;        // "", "opus", "sonnet", "haiku", "inherit" or "<tier>:<model>"
  std::string source;       // relative to the project, a full path, or "" for a built-in
  std::optional<std::vector<std::string>> tools;  // none: not restricted
  bool operator==(const AgentDef&) const = default;
};

// explore (read-only research) and general, descriptions in the user's language.
std::vector<AgentDef> builtin_agents();
// The code agent's tool names for one name written in a definition ("Bash" → bash, bash_output,
// kill; "mcp__x" → mcp; unknown → none).
std::vector<std::string> tool_names(std::string_view name);
// One file's definition, or none (no front matter, invalid name, mode "primary").
std::optional<AgentDef> parse_agent(std::string_view default_name, std::string_view text, std::string_view source);
// What one load found: the built-ins with the sandbox user's own definitions (a later one of the
// same name replacing an earlier, built-ins included), and apart, the project's own definitions in
// folder order, which count only as far as the user trusts them.
struct AgentSets {
  std::vector<AgentDef> shared;
  std::vector<AgentDef> project;
};
// One sandbox script (15 s); never fails (a failed read gives the built-ins alone).
AgentSets load_agent_sets(Sandbox& sandbox, std::string_view project);
// The same from the script's output (for the tests and the script's callers).
AgentSets agent_sets_from_output(std::string_view output, std::string_view project);
// The shared definitions with the accepted project definitions put in, each replacing one of the
// same name.
std::vector<AgentDef> merge_agents(const AgentSets& sets, const std::function<bool(const AgentDef&)>& accept);
// A project definition's folder-trust key (`code::agent_trust_key`).
std::string trust_key(const AgentDef& agent);
// The loading script.
std::string agents_script(std::string_view project);

// True when the definition has a tool list of reading tools only (an empty list included).
bool all_read_only(const AgentDef& agent);
// The window's list entry: name, description, source, read_only, tools (null when none), model, prompt.
json::Json agent_entry(const AgentDef& agent);

}  // namespace velk::code::subagents
