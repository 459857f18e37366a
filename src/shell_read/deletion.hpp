#pragma once
// The chat agent's confirmation rules for shell lines, from one reading of the line:
//   - "careful" lets a line run unasked only when it is understood to delete or overwrite
//     nothing, judged against the files as they are;
//   - "balanced" and "free" ask when the line is understood to delete or overwrite the home, the
//     workspace or a folder above them, or when it is not fully understood and can reach them: a
//     deleting program or inline code whose targets cannot be pinned down (expansions, a cd to a
//     computed place, xargs, variables, patterns at the top of the home or workspace, links), or a
//     program the reader does not know whose words name the home, the workspace, "..", "~",
//     $HOME or $PWD.
// Everyday work (python3 build.py, npm test, make, rm -rf build/ in a project) stays unasked at
// those two levels.
#include <string>
#include <string_view>

#include "shell_read/files.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {

struct DeletionJudgement {
  bool deletes_nothing = false;           // "careful" may let it run
  bool reaches_home_or_workspace = true;  // "balanced" and "free" ask
  std::string why;                        // what decided, for the log and for tests
  bool free_asks() const { return reaches_home_or_workspace; }
  bool careful_asks() const { return !deletes_nothing; }
};

// The line as run from `start` (the chat agent's commands start in the workspace); paths are
// judged with one call of `probe` (none: every path the line deletes counts as not pinned down).
DeletionJudgement judge_deletion(std::string_view line, std::string_view start, const Probe& probe);

}  // namespace velk::shell_read
