#pragma once
// The task tool: a sub-agent works on a self-contained piece of the job in its own short
// conversation (at most 30 model steps, 12 calls per reply) and reports back. Its calls pass the
// same runner as the main agent's (deny rules, hooks, the permission gate), only limited to the
// tools its definition lists. In a team (swarm on, claims given) it changes only its claimed files
// and writes other helpers through send_message.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/exec/runner.hpp"

namespace velk::code::exec {

CallResult run_task_tool(TurnContext& ctx, const ToolCall& call, std::string_view model);

// The definition a call names (agent, else subagent_type; none: explore), letter case ignored.
const AgentDef* subagent_type(const std::vector<AgentDef>& defs, const ToolCall& call);
// Never task or plan; else every tool without a list, a listed one, or done.
bool agent_allows_tool(const AgentDef& def, std::string_view tool);
// A tool list of read-only tools only (an empty list counts).
bool all_read_only(const AgentDef& def);
// The tools text of a read-only sub-agent (two lines, 340 bytes).
std::string_view read_only_tools_text();
// "step 3 · 1:05 · label" into the task message's input under "progress".
void subagent_progress(Msg& msg, std::uint32_t step_index, std::chrono::steady_clock::time_point start,
                       std::string_view log);
// The sandbox paths a write, edit or patch call would change.
std::vector<std::string> write_targets(TurnContext& ctx, const ToolCall& call);

}  // namespace velk::code::exec
