#pragma once
// The permission gate of the code agent: whether a tool call may run (the project's deny and ask
// rules, the session's permission mode, read-only commands and MCP tools, the turn's allow list,
// else the user's answer). The stale-read guard runs where the changes are prepared (exec).
#include <optional>
#include <string>
#include <string_view>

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
// The same; `asked` tells whether the user was asked.
GateDecision permission_gate(TurnContext& ctx, const tools::ToolCall& call, Msg& msg, bool& asked);

// Asks the user on the call's tool message ("pending" while it waits), saying why in the user's
// language; the answer, none when the turn was stopped.
std::optional<PendingAnswer> ask_on_message(TurnContext& ctx, Msg& msg, std::string_view why);

// The project's git settings kept for a call the gate lets run unasked (bash, write, edit,
// patch, mcp), compared after it: a change is put back and becomes the question it should have
// been. Where the settings cannot be kept, the question comes first.
// With the turn's watch, what the watch put back meanwhile is asked about before the call.
exec::GateVerdict watch_git_settings(TurnContext& ctx, const tools::ToolCall& call, Msg& msg);
// A call the user allowed: the watch puts nothing back while it runs and keeps what it leaves.
exec::GateVerdict allowed_call(TurnContext& ctx);

// Appends the rule to the "allow" list of the project's .velk/settings.local.json; a file that is
// not a JSON object (or that could not be read) is left alone.
void remember_rule_in_project(Sandbox& sandbox, std::string_view project, std::string_view rule);

}  // namespace velk::code::agent
