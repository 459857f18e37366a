#pragma once
// The paths a bash line names, as the code agent's permission gate judges them: each command's
// operands and option values and every redirected file, taken from the folders the line's own
// "cd"s lead to; and the paths through which a line could make git run a program.
#include <string>
#include <string_view>
#include <vector>

namespace velk::shell_read {

struct NamedPath {
  enum class Kind { operand, input, output, folder };
  Kind kind = Kind::operand;
  // Tidied ("." dropped, ".." folded, "~" expanded): absolute, or relative to the folder the
  // line starts in. A `folder` entry is where a command of a line that moved runs.
  std::string path;
  bool known = true;       // false after a "cd" the gate cannot follow
  bool opaque = false;     // holds an expansion whose value the gate cannot know
  std::string command;     // the command's name ("" for a redirection)
  bool read_only = false;  // that command only reads
};

// The paths a line names, relative to the folder it starts in unless absolute.
std::vector<NamedPath> shell_named_paths(std::string_view line);

// A path inside a repository's own folder that can make git run a program or change what it
// shows: its configuration, its hooks and info folder, "commondir" and "gitdir" (also of a
// submodule's or a worktree's repository), the ".git" entry itself, or the sandbox user's own
// git configuration.
// Glob and brace patterns count when some name they stand for would; with `wild`, a part that
// holds an expansion may stand for ".git" when a configuration or hooks part follows it.
bool git_program_path(std::string_view path, bool wild = false);

// One named path of a line, as written or where its links lead (`path`), reaches such a file;
// ".git" itself counts only where the command may put something in its place.
bool path_reaches_git_programs(const NamedPath& p, std::string_view path);

// A line that does not only read and names, directly or from a folder it moved to, a file that
// can make git run a program, or runs a command inside a repository's own folder.
bool line_reaches_git_programs(const std::vector<NamedPath>& paths);

// The paths of a line that a command may read the content of (commands that only name files,
// such as echo, rm or mkdir, aside), input redirections included; opaque ones too.
std::vector<const NamedPath*> paths_read(const std::vector<NamedPath>& paths);

}  // namespace velk::shell_read
