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
#include <vector>

#include "shell_read/files.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {

struct DeletionJudgement {
  // The reader's verdict on the line: every construct in it is one the reader models completely.
  bool understood = false;
  std::vector<std::string> doubts;  // what it does not understand
  // Every program the line can run is on the read-only allowlist with allowlisted options, and
  // what it does not understand can hide no command (an array, a function whose body only reads).
  bool only_reads = false;
  bool deletes_nothing = false;           // understood to delete or overwrite nothing
  bool reaches_home_or_workspace = true;  // understood to reach them, or cannot be pinned down
  std::string why;                        // what decided, for the log and for tests
  // "free" and "balanced": a line that reaches the home or the workspace asks, and so does a
  // line the reader does not understand unless it only reads.
  bool free_asks() const { return reaches_home_or_workspace || (!understood && !only_reads); }
  // "careful": anything but a line understood to delete nothing asks.
  bool careful_asks() const { return !deletes_nothing; }
};

// The line as run from `start` (the chat agent's commands start in the workspace); paths are
// judged with one call of `probe` (none: every path the line deletes counts as not pinned down).
DeletionJudgement judge_deletion(std::string_view line, std::string_view start, const Probe& probe);

}  // namespace velk::shell_read
