#pragma once
// Applying prepared file changes (write, edit, patch) in the sandbox.
#include <string_view>
#include <utility>
#include <vector>

#include "code/exec/executor.hpp"

namespace velk::code::exec {

// Lines of a unified diff that add ("+" but not "+++") and remove ("-" but not "---").
std::pair<std::size_t, std::size_t> count_diff_lines(std::string_view diff);

// Applies the changes in order: "Wrote/Edited/Deleted <path> (+a −d)." per change, the after-edit
// hook's report, new read times. A file that changed since its change was prepared is not
// overwritten: the call ends there, the user is told, and the model gets the file's current content.
ToolOutput apply_changes(TurnContext& ctx, const ToolCall& call, std::vector<PreparedChange> changes);

}  // namespace velk::code::exec
