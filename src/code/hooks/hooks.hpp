#pragma once
// A project's hooks around the code agent's events: picking the commands whose matcher fits the
// event, running them in the project's sandbox folder with the event's payload on standard input,
// and folding their exit codes and JSON answers into one HookOutcome; and the translation of the
// agent's tool calls into the hook protocol's tool names and inputs (and a hook's replacement input
// back onto the call).
//
//   Json payload{{"hook_event_name", "PreToolUse"}, {"session_id", id}, {"cwd", project},
//                {"tool_name", hooks::hook_tool_name(call)}, {"tool_input", hooks::tool_input_json(call, project)}};
//   HookOutcome o = hooks::run_hooks(sandbox, payload, config.hooks.PreToolUse, hooks::hook_tool_name(call), project);
//   if (o.decision == Decision::block) ...;  if (o.updated_input) call = hooks::apply_updated_input(call, *o.updated_input, project);
//
// The records (Hooks, Matcher, HookCmd, Permissions) are those of code/mod/config.hpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/mod/config.hpp"
#include "code/tools/patch.hpp"
#include "code/tools/tool_call.hpp"
#include "json/json.hpp"

namespace velk::code {
class Sandbox;
}

namespace velk::code::hooks {

using json::Json;

enum class Decision { none, allow, ask, block };

// The combined answer of the hooks of one event.
struct HookOutcome {
  Decision decision = Decision::none;
  std::string reason;    // with ask or block
  std::string context;   // for the model; contributions joined with "\n"
  std::string messages;  // for the user; contributions joined with "\n"
  std::optional<std::string> stop;  // set when an answer ended the turn
  std::optional<Json> updated_input;  // a replacement tool input (an object)
  bool operator==(const HookOutcome&) const = default;
};

// What one command gave back.
struct HookResult {
  std::string out;  // without terminal escapes, trimmed
  std::string err;  // likewise
  int code = 0;
};

// Runs the event's hooks: the commands of the matchers that apply to `target`, each distinct
// command text once, all at once; their answers combined in list order. No command: the empty
// outcome at once, without touching the sandbox. The event name is the payload's
// "hook_event_name". `project` is the sandbox path of the project folder.
HookOutcome run_hooks(Sandbox& sandbox, const Json& payload, const std::vector<Matcher>& matchers,
                      std::string_view target, std::string_view project);

// Empty pattern or "*": every target; else the pattern as a full-match regular expression,
// compared exactly when it does not compile.
bool matcher_applies(std::string_view pattern, std::string_view target);

// The script of one command: project variables, the project folder (home when it is missing), the
// command with the payload as a here-document on its standard input.
std::string hook_script(std::string_view command, std::string_view project, std::string_view payload_json);
// Runs one command (time limit in seconds); never fails: a failed run is exit code 1 and its text.
HookResult run_hook_command(Sandbox& sandbox, std::string_view command, std::string_view project,
                            std::string_view payload_json, std::uint32_t timeout_secs);
// Folds one command's answer into the outcome.
void parse_hook_answer(std::string_view event, const HookResult& result, HookOutcome& outcome);
// The command's time limit: the given one clamped to 1..600, else 60.
std::uint32_t hook_timeout(const HookCmd& command);

// ---- reading and showing the records ------------------------------------------------------------

// One Hooks or Permissions record from JSON text (object, or array in declared order).
std::expected<Hooks, std::string> deserialize_hooks(std::string_view text);
std::expected<Permissions, std::string> deserialize_permissions(std::string_view text);
// True when after_edit or after_turn holds non-blank text or any event list is not empty.
bool holds_hooks(const Hooks& hooks);

// ---- tool calls in the hook protocol -------------------------------------------------------

// "Read", "Write", "Edit" (edit and patch), "Bash", "mcp__<server>__<tool>", ...
std::string hook_tool_name(const tools::ToolCall& call);
// The call's tool_input object (keys in ascending order).
Json tool_input_json(const tools::ToolCall& call, std::string_view project);
// The inputs of a patch call, one per touched file ({"file_path", "change"}); the raw body when the
// patch does not parse.
std::vector<Json> patch_files(const tools::ToolCall& call, std::string_view project);
// The inputs of parsed file changes, in patch order (a moved file adds its new path as "add").
std::vector<Json> patch_change_inputs(const std::vector<tools::FilePatch>& changes, std::string_view project);
// A copy of the call with a hook's replacement input applied (only the keys hooks may change).
tools::ToolCall apply_updated_input(const tools::ToolCall& call, const Json& updated, std::string_view project);

}  // namespace velk::code::hooks
