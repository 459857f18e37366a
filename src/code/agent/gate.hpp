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
  std::string text;   // deny: the refusal; allow with git_refused: the user's note
  bool stop = false;  // deny: the user refused without a note
  // allow: the user allowed the line to change the project's git settings: it runs once where
  // they are writable.
  bool git_writable = false;
  // allow: the user refused that; it runs where they are read-only (git says why it fails).
  bool git_refused = false;
  // deny: the refusal in the window's words, when the gate wrote it.
  std::optional<Said> said;
  bool operator==(const GateDecision&) const = default;
};

// Decides one call; may ask the user through the live run and waits for the answer.
GateDecision permission_gate(TurnContext& ctx, const tools::ToolCall& call, Msg& msg);
// The same; `asked` tells whether the user was asked.
GateDecision permission_gate(TurnContext& ctx, const tools::ToolCall& call, Msg& msg, bool& asked);

// Asks the user on the call's tool message ("pending" while it waits), saying why in the user's
// language; the answer, none when the turn was stopped.
std::optional<PendingAnswer> ask_on_message(TurnContext& ctx, Msg& msg, std::string_view why);

// The refusal of a file tool's change of the project's git settings (read-only for tasks).
std::string_view git_settings_refusal();

// The verdict of a line the user allowed to change the project's git settings: it runs once in a
// container of its own where they are writable (in the foreground; whatever it leaves running
// ends with it), then they are read-only for every task again, and what it changed is shown.
exec::GateVerdict git_writable_call(TurnContext& ctx);
// The verdict of a line the user refused that: it runs where they are read-only; the note says so.
exec::GateVerdict git_refused_call(TurnContext& ctx, std::string note);

// Appends the rule to the "allow" list of the project's .velk/settings.local.json; a file that is
// not a JSON object (or that could not be read) is left alone.
void remember_rule_in_project(Sandbox& sandbox, std::string_view project, std::string_view rule);

}  // namespace velk::code::agent
