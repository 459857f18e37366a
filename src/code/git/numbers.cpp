/*
 * Turns each word into one number and never drops a word, so callers can rely on positions.
 */
#include "code/git/numbers.hpp"

#include <charconv>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"

namespace velk::code::git {

using helpers::split_white_space;

std::vector<std::int64_t> numbers(std::string_view text) {
  std::vector<std::int64_t> out;
  for (auto word : split_white_space(text)) {
    std::string_view digits = word;
    // `from_chars` takes a "-" but no "+", so one plus is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    bool ok = !digits.empty() && digits.front() != '+';
    if (ok) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole word must be used up: "1.5" stops at the dot and counts as 0, as does an
      // overflow.
      ok = ec == std::errc() && end == digits.data() + digits.size();
      // "+-5" is not a number
      if (ok && word.starts_with('+') && digits.starts_with('-')) ok = false;
    }
    out.push_back(ok ? value : 0);
  }
  return out;
}

}  // namespace velk::code::git
