#pragma once
// What follows the changes of a step and the end of a turn: the project's formatters and syntax
// checks on the changed files, and the project's verify recipes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "code/agent/context.hpp"

namespace velk::code::agent {

// The check script for the files (relative to the project) with the two switches.
std::string check_script(std::string_view project, const std::vector<std::string>& files, bool format,
                         bool diagnostics);

struct CheckOutput {
  std::vector<std::pair<std::string, std::string>> formatted;  // (file, formatter)
  std::vector<std::pair<std::string, std::string>> mtimes;     // (file, stat time)
  std::string diagnostics;                                     // "## label\ntext" blocks
};
CheckOutput parse_check_output(std::string_view output);

// Formats and checks the files the tools changed since the last call; gives the notes for the
// model (the format note first). Records the new modification times as read.
std::vector<std::string> check_changes(TurnContext& ctx);

// Runs the verify recipes when the turn changed files; true when the model must go on (the
// failure went into the history). `rounds` counts the runs of this turn (at most two).
bool verify_after_turn(TurnContext& ctx, std::string_view start_snapshot, std::uint32_t& rounds);

}  // namespace velk::code::agent
