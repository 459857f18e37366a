#pragma once
// Shell command lines for the permission gate: the simple commands a bash line would run, with
// flags for nested commands, output redirection, variable assignments and lines that cannot be
// followed; and on top of that the read-only classification and the bash rule tests. Nothing
// here runs anything or fails: whatever cannot be followed is marked malformed and is then never
// read-only.
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::shell_parse {

// A file a redirection names: read ("<") or written (">", ">>", "&>", "<>", ">&file"). `after`
// counts the simple commands recorded before it, so a caller can tell which "cd" it follows.
struct Redirect {
  std::string path;
  bool writes = false;
  std::size_t after = 0;
};

struct ParsedLine {
  // Simple commands in the order they were completed; each is a non-empty list of words whose
  // first word is the command's name (the text after the last "/").
  std::vector<std::vector<std::string>> commands;
  bool nested = false;     // $(…), `…`, <(…), >(…), a shell's -c script, eval, su -c
  bool redirect = false;   // output into anything but /dev/null, /dev/stdout, /dev/stderr
  bool malformed = false;  // unterminated quote or substitution, missing target, too deep
  bool assigns = false;    // some command had variable assignments in front (LD_PRELOAD=…)
  std::vector<Redirect> files;  // redirected files, here-documents and here-strings aside
};

// Appends the simple commands of `text` to `out`; callers pass a fresh ParsedLine and depth 0.
// Three levels of nesting are followed; a fourth marks the line malformed.
void parse_commands(std::string_view text, ParsedLine& out, int depth = 0);

// Completes one simple command: assignments and wrappers (sudo, env, timeout, xargs, …) removed,
// a shell's -c script parsed instead of the shell, then recorded.
void push_command(std::vector<std::string> words, ParsedLine& out, int depth);

// NAME=value with NAME an ASCII letter or "_" followed by letters, digits or "_".
bool is_assignment(std::string_view word);

// True when some simple command of the line is risky (rm, curl, git push, npm publish, …).
bool command_class(std::string_view line);

// One simple command only reads (a fixed list of names, with rules for sort, tree, date, find,
// git and the version probes of tool chains). Options that run another program or write a file
// make it not read-only.
bool is_read_only_command(const std::vector<std::string>& command);

// The whole line parses cleanly, has no nesting, redirection or assignments, and every simple
// command only reads.
bool is_read_only_line(std::string_view line);

// Like is_read_only_line, except that a command that does not only read passes when one of the
// allow rules matches it.
bool bash_allowed(const std::vector<std::string>& allow_rules, std::string_view line);

// Some rule matches some simple command of the line (flags ignored): the deny and ask test.
bool rules_match_line(const std::vector<std::string>& rules, std::string_view line);

// One bash rule against one simple command (words joined by single spaces): "bash:*" every
// command; "bash=cmd" that command exactly; "bash:prefix*" the prefix as a whole first word run.
bool bash_rule_matches(std::string_view rule, std::string_view command);

}  // namespace velk::code::shell_parse
