#pragma once
// The numbers git prints, read word by word.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::git {

// Each white-space separated word as a signed 64-bit number; a word that is none counts as 0.
std::vector<std::int64_t> numbers(std::string_view text);

}  // namespace velk::code::git
