#pragma once
// The permission gate of the code agent: whether a tool call may run (the project's deny and ask
// rules, the session's permission mode, read-only commands and MCP tools, the turn's allow list,
// else the user's answer). The stale-read guard runs where the changes are prepared (exec).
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

// Appends the rule to the "allow" list of the project's .velk/settings.local.json; a file that is
// not a JSON object (or that could not be read) is left alone.
void remember_rule_in_project(Sandbox& sandbox, std::string_view project, std::string_view rule);

}  // namespace velk::code::agent
