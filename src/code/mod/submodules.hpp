#pragma once
// Which submodules of a work tree still have the commit its index records, found by reading their
// git folders the way git resolves a submodule's HEAD, without starting a git per submodule.
#include <string>

namespace velk::code {

// Shell lines (POSIX sh) defining `velk_msame`: run in a work tree's top folder with the output of
// `git ls-files -s` on its standard input, it prints one a line the paths of the submodules whose
// checked-out commit is, as git itself would resolve it, the one the index records (a `.git` file
// or folder, a detached HEAD or a branch in loose refs or packed-refs). Whatever it cannot read as
// git would (a worktree's git folder, a symbolic link on the way, a name git quotes, an index of
// more than 4,000 entries, where excluding paths costs git more than it saves) is left out, for
// git's own look. git compares each submodule's commit even where told to ignore submodules, so
// excluding the printed paths from a look that ignores only their dirty work trees gives the same
// answer at a fraction of the cost. Also defines `velk_mpaths MAGIC PATHS CMD...`, which runs CMD
// with ":(MAGIC)path" appended for each of the newline-separated PATHS.
std::string unmoved_submodules_lines();

// Shell lines defining `velk_mstatus`, for a script that holds unmoved_submodules_lines first:
// `git status --short --ignore-submodules=dirty` in the current folder, where the submodules whose
// commit has not moved (`velk_msame`) and is the one HEAD records are left out of git's own look.
// Given a file, it takes that list from there, written beforehand by "git ls-files -s | velk_msame".
std::string submodule_status_function_lines();

}  // namespace velk::code
