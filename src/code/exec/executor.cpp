/*
 * Routes one tool call to the function that does its work by comparing the call's name with one
 * known name after another. The prepared changes matter only to write, edit and patch, which share
 * one function; a name without a branch ends in a refusal that lists the whole tool set.
 */
#include "code/exec/executor.hpp"

#include "code/exec/apply.hpp"
#include "code/exec/mcp.hpp"
#include "code/exec/read.hpp"
#include "code/exec/search.hpp"
#include "code/exec/shell.hpp"
#include "code/exec/web.hpp"

namespace velk::code::exec {

const std::vector<std::string>& tool_set_names() {
  static const std::vector<std::string> names = {
      "read", "list", "glob",  "grep", "write", "edit", "patch", "bash", "bash_output",  "kill",
      "todos", "ask", "fetch", "search", "plan", "task", "open",  "mcp",  "tools_detail", "done"};
  return names;
}

ToolOutput execute_tool(std::vector<PreparedChange> changes, TurnContext& ctx, const ToolCall& call, const Msg& msg) {
  const std::string& name = call.name;
  if (name == "read") return read_tool(ctx, call);
  if (name == "list") return list_tool(ctx, call);
  if (name == "glob") return glob_tool(ctx, call);
  if (name == "grep") return grep_tool(ctx, call);
  // The changes are moved because this is their last use; calls to the other tools leave them
  // untouched.
  if (name == "write" || name == "edit" || name == "patch") return apply_changes(ctx, call, std::move(changes));
  if (name == "bash") return run_bash(ctx, call, msg);
  if (name == "bash_output") return bash_output(ctx, call);
  if (name == "kill") return kill_tool(ctx, call);
  if (name == "open") return open_tool(ctx, call);
  if (name == "fetch") return fetch_tool(ctx, call);
  if (name == "search") return search_tool(ctx, call);
  if (name == "mcp") return mcp_tool(ctx, call);
  if (name == "tools_detail") return tools_detail(ctx, call);
  std::string text = "Unknown tool <" + name + ">. Available: ";
  const auto& names = tool_set_names();
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return {std::move(text), false};
}

}  // namespace velk::code::exec
