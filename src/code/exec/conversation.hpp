#pragma once
// The tools that talk to the user instead of working on the project: todos (the session's task
// list), ask (a question that waits for the answer) and plan (shown; in plan mode it waits for
// approval, which switches the session's mode).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/exec/runner.hpp"

namespace velk::code::exec {

// One entry per line "[marker] text" (bullets "-", "*" allowed in front).
std::vector<Todo> parse_todos(std::string_view body);
// Only the first "in_progress" entry keeps that status; true when another one was changed.
bool normalise_todos(std::vector<Todo>& todos);
// "[x] a\n[>] b\n[ ] c".
std::string render_todos(const std::vector<Todo>& todos);

CallResult todos_tool(TurnContext& ctx, const ToolCall& call);
CallResult ask_tool(TurnContext& ctx, const ToolCall& call, Msg& msg);
CallResult plan_tool(TurnContext& ctx, const ToolCall& call, Msg& msg);

}  // namespace velk::code::exec
