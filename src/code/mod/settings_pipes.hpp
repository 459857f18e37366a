#pragma once
// A settings file git reads that is no plain file (a pipe a task left there holds git's open of it
// until the call's time limit) is found before any git starts, looked at without opening it.
#include <string>

namespace velk::code {

// Shell lines (POSIX sh), run in a repository's top folder, that set `velk_nf` to the first
// settings file git may read there that is there but no plain file (empty: none): the
// repository's own settings, each submodule's and worktree's below its git folder, the sandbox
// user's own, and every file the repository's, the worktrees' or the user's include, followed
// from files already known to be plain (their includes read by git itself outside any
// repository, never followed through a pipe). A file a submodule's settings include is not
// looked at.
std::string settings_pipe_lines();

// The shell words of the sentence that names `$velk_nf` and says what to do, in the user's
// language.
std::string settings_pipe_said();

}  // namespace velk::code
