#pragma once
// Sub-agent definitions: the built-in agents explore and general, and Markdown files with a front
// matter block in the sandbox user's and the project's agent folders.
//
//   auto agents = code::subagents::load_agents(sandbox, "/home/velk/code/demo", project_trusted);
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
// The built-ins, then the user's and the project's definitions in folder order (one sandbox script,
// 15 s); a later definition replaces an earlier one of the same name. A project's definition
// takes a built-in's name only when `project_trusted`. Never fails.
std::vector<AgentDef> load_agents(Sandbox& sandbox, std::string_view project, bool project_trusted);
// The definitions' output of a load (for the tests and the script's callers).
std::vector<AgentDef> agents_from_output(std::string_view output, std::string_view project, bool project_trusted);
// The loading script.
std::string agents_script(std::string_view project);

// True when the definition has a tool list of reading tools only (an empty list included).
bool all_read_only(const AgentDef& agent);
// The window's list entry: name, description, source, read_only, tools (null when none), model, prompt.
json::Json agent_entry(const AgentDef& agent);

}  // namespace velk::code::subagents
