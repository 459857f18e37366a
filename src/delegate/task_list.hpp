#pragma once
// The subtasks a delegation names.
#include <string>
#include <string_view>
#include <vector>

namespace velk::delegate {
// Subtasks from a "|||"-separated or line-separated input, bullets and "N. " numbers removed,
// pieces of at most three characters dropped, at most 12.
std::vector<std::string> task_list(std::string_view input);
}  // namespace velk::delegate
