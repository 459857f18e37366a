#pragma once
// Readers that cut text into the pieces their callers work with: pipe and comma fields, the
// numbers git prints, pattern groups.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::helpers::agent {
// Parts between "|" signs, trimmed; empty parts kept.
std::vector<std::string_view> pipe_fields(std::string_view text);
}  // namespace velk::helpers::agent

namespace velk::helpers::settings {
// Parts between "," signs, untrimmed; empty parts kept.
std::vector<std::string_view> comma_items(std::string_view text);
}  // namespace velk::helpers::settings

namespace velk::helpers::code::git {
// Each white-space separated word as a signed 64-bit number; a word that is none counts as 0.
std::vector<std::int64_t> numbers(std::string_view text);
}  // namespace velk::helpers::code::git

namespace velk::helpers {
class Regex;
}

namespace velk::helpers::ollama_library {
// The trimmed first group of every match of `pattern` (compiled once by its reader) in `page`.
// Fails for a runaway match.
std::expected<std::vector<std::string>, std::string> group_texts(std::string_view page, const Regex& pattern);
}  // namespace velk::helpers::ollama_library
