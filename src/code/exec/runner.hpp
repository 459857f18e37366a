#pragma once
// The tool-call runner: everything around one tool call of the code agent (or of a sub-agent).
// The loop guard, the conversation tools (todos, ask, plan, task), the project's PreToolUse hooks,
// the preparation of file changes, the permission decision, the executor, the shaping and storing
// of the output, the PostToolUse hooks, the tool message in the session and the result block for
// the model's next message. Failures never escape: they become result blocks with the error mark.
#include <string>
#include <string_view>

#include "code/exec/turn_context.hpp"

namespace velk::code::exec {

// The runner's answer for one call.
struct CallResult {
  std::string block;  // the result block for the model's next message
  bool stop = false;  // the turn ends after this call
};

// The user's answer to an open request (permission, question, plan).
using UserAnswer = PendingAnswer;

// Runs one call of a reply. `model` is the turn's model name, copied into the messages.
CallResult run_tool_call(TurnContext& ctx, const ToolCall& call, std::string_view model);

// True when the call repeats the two calls recorded just before it; records the call. ask, plan,
// todos and bash_output are neither refused nor recorded.
bool loop_guard(TurnContext& ctx, const ToolCall& call);

// "<result tool=\"name\" path=\"…\" error=\"true\">\ntext\n</result>": the path escaped for an
// attribute; outside text (read, list, glob, grep, bash, bash_output, fetch, search, open, mcp,
// tools_detail, task) wrapped as untrusted with tool-like tags broken; cut to 30000 bytes.
std::string tool_result_text(TurnContext& ctx, const ToolCall& call, std::string_view text, bool error);

// Outputs of mcp, bash, grep, fetch, search and bash_output above 30000 bytes are stored in
// /home/velk/.velk-code/out and the model gets their middle cut with a pointer to the file.
std::string spill_large_output(TurnContext& ctx, const ToolCall& call, const std::string& output);

// Starts the Notification hooks on a task of their own; never waits.
void notification_hook_input(TurnContext& ctx, std::string_view type, std::string_view message);

// write, edit and patch.
bool changes_files(std::string_view tool);

// The open request: stores it in the live run, waits for the window's answer (every 200 ms the
// stop flag is read; a stop takes the request out). None when stopped or replaced.
std::optional<UserAnswer> wait_for_answer(TurnContext& ctx, const std::string& message_id);

// The live run's thought (first 200 characters) and the session event.
void set_thought_and_emit(TurnContext& ctx, std::string_view text);

// The info message of the code agent ("info" kind, the text, now).
Msg info_msg(std::string_view text);
// The same with the core's own words: `english` is what older windows show.
Msg info_msg(std::string_view english, Said said);

}  // namespace velk::code::exec
