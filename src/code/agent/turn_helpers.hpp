#pragma once
// Small pure pieces of the code agent's turn: the token-budget and repeated-error guards, paths in
// the sandbox user's home, team and tool-set prompt lines, readers of script output and lists,
// file mentions and custom commands of the user's message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/agent/context.hpp"
#include "code/mod/paths.hpp"
#include "code/exec/conversation.hpp"
#include "llm_client/records.hpp"

namespace velk::code::agent {

// The sandbox user's own settings of the code agent (commands, background jobs).
inline constexpr std::string_view kUserConfig = "/home/velk/.velk-code";

// ---- turn guards ------------------------------------------------------------------------------

struct GuardVerdict {
  enum class Kind { none, notice, stop };
  Kind kind = Kind::none;
  std::string text;  // notice: for the model; stop: for the user
  bool operator==(const GuardVerdict&) const = default;
};

TurnGuards new_guards(std::uint64_t budget);
// Characters (not bytes) of every message's content, each divided by 3, summed.
std::uint64_t request_estimate(const std::vector<llm_client::ChatMessage>& messages);
// "The token budget of this task is used up (about N)." in the user's language.
std::string token_budget_used_text(std::uint64_t used);
// Adds the request's estimate; the notice near 80 % once, stop from the third request over the budget.
GuardVerdict token_budget_notice(TurnGuards& guards, const std::vector<llm_client::ChatMessage>& messages);
// Counts a failed tool result's error: the warning on its third occurrence, stop from the fifth.
GuardVerdict repeated_error_notice(TurnGuards& guards, std::string_view result);
// The key a failed result counts under; empty when it names no error.
std::string error_key(std::string_view result);
// After a successful change: every count but the one of shell syntax errors goes down by one.
void ease_error_counts(TurnGuards& guards);
// "I stopped here to save tokens." in the user's language, a blank and the reason.
std::string tokens_stopped_text(std::string_view reason);

// ---- paths and names --------------------------------------------------------------------------

// The sandbox's path and role names as the code sessions' module reads them (code/mod/paths.cpp):
// a path in the sandbox user's home in absolute form, whether a path lies in a list of paths, and
// "coordinator" or "helper-N" for a team member's name.
using code::canonical_role;
using code::normalize_path;
using code::path_in_list;
// The paths below `folder` made relative to it; others left out.
std::vector<std::string> relative_paths(std::string_view folder, const std::vector<std::string>& paths);

// ---- prompt lines ------------------------------------------------------------------------------

// The "# Team" section, or empty when teams are off.
std::string team_prompt_section(bool swarm_enabled, std::uint32_t max_workers);
// The prompt line of a sandbox tool set (German or English), or none.
std::optional<std::string> toolset_note(std::string_view name, bool german);
// "[x] ", "[>] " or "[ ] " and the text, one line per entry: the todos tool's own writer.
using exec::render_todos;

// ---- readers ----------------------------------------------------------------------------------

struct FinishedJob {
  std::string id;
  std::string exit_code;
  std::string tail;
  bool operator==(const FinishedJob&) const = default;
};
// The finished background jobs the report script printed ("@@P <id> <exit code>" and log lines).
std::vector<FinishedJob> finished_jobs(std::string_view output);
// The numbers of a comma-separated list ("1, 2,x,+3" gives 1, 2, 3).
std::vector<std::uint64_t> number_list(std::string_view text);

// ---- the user's message -----------------------------------------------------------------------

// The "@path" mentions of a message: the first 10 matches, trailing ",.:;" removed, each once.
std::vector<std::string> file_mentions(std::string_view prompt);

struct SlashCommand {
  std::string name;
  std::string arguments;
};
// A message beginning with "/": the name up to the first white space and the trimmed rest.
std::optional<SlashCommand> slash_command(std::string_view message);
// A command file's text made a prompt: front matter removed, $ARGUMENTS and $1..$9 filled, trimmed.
std::string expand_command_file(std::string_view text, std::string_view arguments);

// A one-line memory note ("# " and a rest without line feed that is not blank): the rest trimmed.
std::optional<std::string> memory_note(std::string_view message);

}  // namespace velk::code::agent
