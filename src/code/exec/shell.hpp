#pragma once
// The shell tools: bash in the foreground (time limit, kept working folder, live output) and in
// the background (job files in /home/velk/.velk-code/bg), bash_output, kill and open; and the
// command wrapper the turn loop and the after-edit hook use too.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "code/exec/executor.hpp"

namespace velk::code {
class Sandbox;
}

namespace velk::code::exec {

inline constexpr std::string_view kJobsDir = "/home/velk/.velk-code/bg";

// The script that runs `command` in the project folder (or the kept folder in `cwd_file`): the
// desktop environment, quiet tool settings, the command as a file of its own written through a
// here document whose delimiter is new for every script, its output merged, its exit code passed on.
std::string bash_script(std::string_view project, std::string_view command,
                        std::optional<std::string_view> cwd_file = std::nullopt);

// True for a command that starts a long-running program (a trailing "&", dev servers).
bool is_dev_server(std::string_view command);

// The trimmed id when it is "bg" and ASCII letters or digits, 2 to 12 bytes; else
// "Unknown process id: <trimmed id>".
std::expected<std::string, std::string> check_job_id(std::string_view id);

// "/home/velk/.velk-code/cwd/" + the session id's letters, digits, "-" and "_".
std::string cwd_file(std::string_view session_id);

// TERM to the job's process group, KILL a second later; "Process <id>: stopped" or "…: unknown".
std::pair<std::string, bool> kill_background(Sandbox& sandbox, std::string_view id);

// Runs a command in the foreground the way bash does (without live output, stop watch or kept
// folder), for the after-edit hook: the exit code and the output text.
ShellRun run_foreground(TurnContext& ctx, std::string_view command, std::uint32_t limit_secs);

// The output text of a foreground run: its lines without escapes, the time-limit note, the error
// text; at most 2,000,000 bytes.
std::string shell_run_text(const ShellRun& run, std::uint64_t limit_secs);

// The sandbox's own foreground shell: "/bin/sh -s" entered into the sandbox as velk, killed with its
// whole process group at the limit or on stop.
ShellRunner sandbox_shell_runner();

// The branches.
ToolOutput run_bash(TurnContext& ctx, const ToolCall& call, const Msg& msg);
ToolOutput bash_output(TurnContext& ctx, const ToolCall& call);
ToolOutput kill_tool(TurnContext& ctx, const ToolCall& call);
ToolOutput open_tool(TurnContext& ctx, const ToolCall& call);

}  // namespace velk::code::exec
