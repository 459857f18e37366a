#pragma once
// What a program does to the files its words name, as the reader knows programs: what it removes,
// overwrites or puts into a folder. Internal to shell_read.
#include <string>
#include <vector>

#include "shell_read/files.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {

// What one run deletes or overwrites.
struct Effect {
  bool known = false;             // the reader knows what the program does with its words
  std::vector<PathWord> deleted;  // removed, emptied or moved away
  std::vector<PathWord>
      overwritten;  // replaced, truncated or removed as a file: lost when a file or link is there
  std::vector<PathWord> into;  // cp/mv/ln into a folder: lost when something is there
  bool unpinned = false;       // deletes or overwrites names the reader cannot see
  bool unsure = false;         // may overwrite files it does not name (cp --parents, -T; git's own)
  std::string why;
};

// What the program of one run does with its words (its wrappers, redirections and find or xargs
// aside).
Effect program_effect(const Run& run);

// The whole run: code it cannot see, names from its input, what find -exec finds, and the files
// its own redirections truncate.
Effect effect_of(const Reading& reading, const Run& run);

// After this run the paths a later command names may lead elsewhere than they do now: it makes
// or moves links and folders, or the reader does not know what it does.
bool may_change_paths(const Run& run, const Effect& e);

}  // namespace velk::shell_read
