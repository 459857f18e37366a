#pragma once
// The list, glob and grep tools: a folder as a sorted tree of names, files by a name pattern over
// the whole project, and file contents searched with ripgrep (plain grep where it is missing),
// paged. Results pass the project's read rules last.
#include <string>

#include "code/exec/executor.hpp"

namespace velk::code::exec {

enum class GrepMode { files, content, count };

GrepMode grep_output_mode(const ToolCall& call);
// The commands as they search "." (or `target`, a shell word naming one file, shown with its name).
std::string rg_command(const ToolCall& call, std::string_view pattern, std::string_view target = ".");
std::string grep_command(const ToolCall& call, std::string_view pattern, std::string_view target = ".");

ToolOutput list_tool(TurnContext& ctx, const ToolCall& call);
ToolOutput glob_tool(TurnContext& ctx, const ToolCall& call);
ToolOutput grep_tool(TurnContext& ctx, const ToolCall& call);

// The read-rule filter of a tool's output lines ("read:" rules only).
std::string drop_read_denied(TurnContext& ctx, int tool, std::string_view output, std::string_view folder);

}  // namespace velk::code::exec
