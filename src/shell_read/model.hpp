#pragma once
// What a line does with the files, as the reader reads it: the paths it may read and the paths it
// may create, change or remove, each as named and where its links lead, against the files as they
// are. The reader makes these claims for a line it understands whose every program it knows; a
// real run of the line must stay within them.
#include <string>
#include <string_view>
#include <vector>

#include "shell_read/files.hpp"

namespace velk::shell_read {

struct Claim {
  std::string path;   // absolute
  bool tree = false;  // what lies below it too
};

struct LineModel {
  bool understood = false;
  // Every program it runs is one whose reads and writes the reader knows, in folders it knows,
  // and the probe answered.
  bool complete = false;
  std::vector<Claim> reads;
  std::vector<Claim> writes;
  // Folders git runs in: git reads its repository and writes its own files there.
  std::vector<std::string> repositories;
  std::vector<std::string> unknown;  // what made the model incomplete
};

// The line as run from `start` (absolute), its paths resolved with one call of `probe`.
LineModel model_line(std::string_view line, std::string_view start, const Probe& probe);

}  // namespace velk::shell_read
