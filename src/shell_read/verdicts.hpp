#pragma once
// The code agent's questions to the reader: does a line only read, which files does it read, do
// the project's bash rules match what it runs. A line is read-only only when the reader
// understands all of it: every command an allowlisted program with allowlisted options, every
// word literal, redirections only to /dev/null or between open descriptors, no substitution,
// nothing carried to a shell, eval, xargs or find -exec.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_read/files.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {

// Each command the line can run, as the rules see it: its words joined by single blanks, once as
// written and once with its wrappers taken off.
std::vector<std::string> rule_texts(const Reading& reading);

// One bash rule against one command: "bash:*" every command; "bash=cmd" that command exactly;
// "bash:prefix" (trailing "*" ignored) the prefix as a whole first word run.
bool bash_rule_matches(std::string_view rule, std::string_view command);

// Some rule matches some command the line can run: the deny and ask test.
bool rules_match_line(const std::vector<std::string>& rules, std::string_view line);

// The line runs code the reader cannot see (inline interpreter code, a shell reading a script it
// cannot read, a command word from an expansion): deny rules cannot vouch for it.
bool runs_unseen_code(const Reading& reading);

// A program the reader does not follow may run what it is given as a command of its own (ssh host
// rm x, tmux new 'rm x'): true when the arguments from some word on, or one argument read as a
// line, match a rule. Programs that only read are left out.
bool may_pass_on_a_match(const std::vector<std::string>& rules, const Reading& reading);

struct ReadOnlyLine {
  bool read_only = false;
  std::vector<PathWord> reads;  // the files and folders it reads, from the folders it runs in
};
ReadOnlyLine read_only(const Reading& reading);

// Every program the line can run is on the read-only allowlist with allowlisted options and
// literal words, and nothing the reader does not understand in it can hide a command: what
// "free" and "balanced" let run although the line is not understood.
bool only_reads(const Reading& reading);
bool is_read_only_line(std::string_view line);

// Read-only, and every file and folder it reads lies inside `project` where its links lead,
// judged with one call of `probe` (relative paths from the folder the line starts in).
// `outside_allowed` may let a path outside pass (the allow rules of a session).
bool reads_only_inside(const Reading& reading, std::string_view project, const Probe& probe,
                       const std::function<bool(std::string_view path)>& outside_allowed = {});

// Read-only, or every command that does not only read matched by an allow rule (with only
// harmless wrappers around it); a line the reader does not understand only by a rule that names
// it whole ("bash=LINE").
bool bash_allowed(const std::vector<std::string>& allow_rules, std::string_view line);

// Some command of the line is a risky one (rm, curl, git push, npm publish …).
bool command_class(std::string_view line);

// The git commands of a read-only line, each with the options that say where its repository is
// ("-C dir", "--git-dir=…"), shell-quoted, for the guard that keeps the repository's programs off.
std::vector<std::string> read_only_git_places(std::string_view line);

}  // namespace velk::shell_read
