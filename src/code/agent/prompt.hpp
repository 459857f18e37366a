#pragma once
// The code agent's system prompt: its fixed texts, the project context (instruction files, skill
// headers, Git state, file list) and the sub-agent and MCP lists, assembled in the full form or
// in the compact form for models on the local model server, and kept per turn and mode.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "code/agent/context.hpp"

namespace velk::code::agent {

// The three sections the project context gives the prompt.
struct ProjectContext {
  std::string instructions;  // "## Instructions from …" sections, then "## Skills"
  std::string git;           // "\n## Git\n…\n"
  std::string files;         // "\n## Files (two levels)\n…\n"
  std::string git_looks;     // the proofs of the guard's looks at the submodules' settings (remember_git_looks)
  bool operator==(const ProjectContext&) const = default;
};

// The project context script (the folder quoted inside; limits by the compact flag). Its section
// markers are "@@<frame>FILE ", "@@<frame>SKILL ", "@@<frame>GIT", "@@<frame>TREE" and "@@<frame>LOOK"; git runs
// none of the repository's own programs.
std::string project_context_script(std::string_view project, bool compact, std::string_view frame = {});
// A fresh random frame for one run of the script, so that no file can print a marker.
std::string context_frame();
// Splits the script's output into the three sections at markers of the same frame that begin a
// line. Instruction files, skill headers and the Git state come from the project folder, so their
// texts are wrapped as outside text.
ProjectContext parse_project_context(std::string_view output, std::string_view frame = {});
// Syncs the user's skills (all but a private project's) into /home/velk/.skills when they changed,
// then runs the script; the first call takes what read_context_early read, where it read the same.
ProjectContext project_context(TurnContext& ctx, bool compact);
// Starts the skills sync and the script (not compact) on a task of their own, in the turn's
// container, so that they run beside the turn's checkpoint and the choice of its model. Called
// once the turn's hooks have run: the context is the project as they left it.
void read_context_early(const std::shared_ptr<TurnContext>& ctx);
// The script run and read (no skills sync); the guard's looks it proved are remembered for the
// turn's later git commands.
ProjectContext read_project_context(Sandbox& sandbox, std::string_view project, bool compact);
// The skills sync alone; forgets what it last synced when `reset` (tests).
void sync_skills(Sandbox& sandbox, bool reset = false);

// The sub-agent list and the tools of the ready MCP servers.
std::string subagents_mcp_section(const std::vector<SubagentDef>& agents, const std::vector<McpServer>& servers);
// One MCP tool in full ("name(param*: type, …) — description") and short ("name — first sentence").
std::string mcp_tool_line(const McpTool& tool);
std::string mcp_tool_short_line(const McpTool& tool);

// Everything the prompt is made of, gathered before it is put together.
struct PromptParts {
  std::string mode;
  bool compact = false;
  std::string project;
  std::string language;  // "German", "English", …
  std::string user_name;
  std::vector<std::string> bundle_lines;
  std::string agents_section;  // subagents_mcp_section
  bool agents_beyond_builtin = false;  // an MCP server, or a third sub-agent
  std::string team_section;
  ProjectContext context;
  std::string files_section;  // the session's remembered files section (full prompt)
  std::string date;           // "%Y-%m-%d"
  std::vector<Todo> todos;
};

CodePrompt assemble_prompt(const PromptParts& parts);

// The fixed texts.
std::string_view environment_paragraph();
std::string_view how_you_work();
std::string_view permission_section(std::string_view mode);
// The name of the user's language as the prompt writes it ("German", …, "Simplified Chinese").
std::string_view language_name();

// The prompt of the turn's current step: the cached one while the session's mode is unchanged.
std::shared_ptr<const CodePrompt> prompt_for_step(TurnContext& ctx, const CodeSession& session);
// Builds it afresh (reads the settings, the project context and the servers).
CodePrompt build_prompt(TurnContext& ctx, const CodeSession& session);

// The model message of a prompt with its two cache positions.
llm_client::ChatMessage system_message(const CodePrompt& prompt);

}  // namespace velk::code::agent
