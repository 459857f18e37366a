#pragma once
// Items of a note's front-matter list value.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::memory {

// Items of a front-matter list value: '[' and ']' at both ends removed, split at ',', each item
// trimmed of white space and then of double quotes; empty items dropped.
std::vector<std::string_view> list_items(std::string_view value);

}  // namespace velk::memory
