#pragma once
// The permission gate and the file guards of the code agent: whether a tool call may run (the
// project's deny and ask rules, the session's permission mode, read-only commands and MCP tools,
// the turn's allow list, else the user's answer), the stale-read guard, and the small path
// functions the tool runner uses.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/agent/context.hpp"

namespace velk::code::agent {

struct GateDecision {
  enum class Kind { allow, deny, stopped };
  Kind kind = Kind::allow;
  std::string text;   // deny: the refusal
  bool stop = false;  // deny: the user refused without a note
  bool operator==(const GateDecision&) const = default;
};

// Decides one call; may ask the user through the live run and waits for the answer.
GateDecision permission_gate(TurnContext& ctx, const tools::ToolCall& call, Msg& msg);

// Appends the rule to the "allow" list of the project's .velk/settings.local.json; a file that is
// not a JSON object (or that could not be read) is left alone.
void remember_rule_in_project(Sandbox& sandbox, std::string_view project, std::string_view rule);

// None when the file may be changed; else why not (never read in this session, or changed since).
std::optional<std::string> stale_read_guard(TurnContext& ctx, std::string_view path, std::string_view shown);

// path -> "stat -c %y" text of the regular files among the paths.
std::map<std::string, std::string> file_mtimes(Sandbox& sandbox, const std::vector<std::string>& paths);

// Paths of a patch as sandbox paths: absolute ones kept, others resolved in the project, paths
// that would leave it left out.
std::vector<std::string> resolve_paths(std::string_view project, const std::vector<std::string>& paths);

// The change texts of a call that changed several files.
struct FileChange {
  std::string display_path;
  std::string diff;
};
std::vector<std::string> diff_git_headers(const std::vector<FileChange>& changes);
std::vector<std::string> change_paths(const std::vector<FileChange>& changes);

// Newest first by modification time (a missing time is 0), then by path bytes.
bool glob_newest_first(const std::map<std::string, std::int64_t>& times, const std::string& a, const std::string& b);

}  // namespace velk::code::agent
