#pragma once
// Which files a tool call is about to write, so the chat agent can notice an overwrite of a file
// the task has not dealt with before.
//
// Known gap, kept on purpose: redirect_targets sees only plain ">" redirections. Appends (">>"),
// descriptor redirections ("2>", "&>"), "tee", "cp" and "mv" targets are not reported.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agent {

// Paths a shell command redirects its output into, in order, duplicates kept; quotes removed,
// "/dev/..." targets and targets holding '$' dropped.
std::vector<std::string> redirect_targets(std::string_view command);

// The write targets of one tool call: redirection targets for "shell", "run_command" and
// "execute_command"; for "write_file" the input up to its first ":::", trimmed (none when empty).
std::vector<std::string> write_targets(std::string_view tool, std::string_view input);

// The sandbox command that prints those of `paths` that exist and are not empty, one a line.
std::string existing_files_command(const std::vector<std::string>& paths);

}  // namespace velk::agent
