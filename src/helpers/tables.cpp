/*
 * Reads fields, numbers and pattern groups out of text. Unlike a filter, each function gives one
 * result per field, word or match, even when that result is empty or 0, so callers can rely on
 * positions. The field splitters return views into the text, while group_texts copies its results.
 */
#include "helpers/tables.hpp"

#include <charconv>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"

namespace velk::helpers {

namespace agent {
std::vector<std::string_view> pipe_fields(std::string_view text) {
  auto parts = split_on(text, "|");
  for (auto& p : parts) p = trim(p);
  return parts;
}
}  // namespace agent

namespace settings {
std::vector<std::string_view> comma_items(std::string_view text) { return split_on(text, ","); }
}  // namespace settings

namespace code::git {
std::vector<std::int64_t> numbers(std::string_view text) {
  std::vector<std::int64_t> out;
  for (auto word : split_white_space(text)) {
    std::string_view digits = word;
    // from_chars does not accept a plus sign, so one is removed first; a second one makes the word
    // invalid.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    bool ok = !digits.empty() && digits.front() != '+';
    if (ok) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole word must be used up: "1.5" stops at the dot and counts as 0, as does a number
      // too large for 64 bits.
      ok = ec == std::errc() && end == digits.data() + digits.size();
      // "+-5" is not a number
      if (ok && word.starts_with('+') && digits.starts_with('-')) ok = false;
    }
    out.push_back(ok ? value : 0);
  }
  return out;
}
}  // namespace code::git

namespace ollama_library {
std::expected<std::vector<std::string>, std::string> group_texts(std::string_view page, const Regex& pattern) {
  auto matches = pattern.find_all(page);
  if (!matches) return std::unexpected(matches.error());
  std::vector<std::string> out;
  // A match whose group took no part still adds an empty string.
  for (const auto& m : *matches) out.emplace_back(trim(m.group1.value_or(std::string_view())));
  return out;
}
}  // namespace ollama_library

}  // namespace velk::helpers
