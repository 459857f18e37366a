#pragma once
// Character-level basics the helpers share: UTF-8 walking, Unicode white space, lower-casing and
// line splitting. Texts that are not valid UTF-8 are walked byte by byte where a byte does not
// start a valid character, so no routine here fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::helpers {

// Unicode White_Space property (the set Rust's and Python's trim and split use).
bool is_white_space(char32_t c);

// Decodes the character at byte `i`; sets `len` to its byte length (1 for an invalid byte, whose
// value is then returned as U+FFFD).
char32_t decode_char(std::string_view s, std::size_t i, std::size_t& len);
void append_char(std::string& out, char32_t c);

std::string_view trim(std::string_view s);

// A letter or a digit of any script (Unicode categories L* and N*).
bool is_alphanumeric(char32_t c);

// True when every character is a letter or a digit of any script, or one of "." "_" "+" "-" (a
// name a desktop shortcut may carry as it is); the empty text is plain.
bool is_plain_name(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Simple Unicode lower-casing, character by character.
std::string to_lower(std::string_view s);

// Number of characters (code points).
std::size_t char_count(std::string_view s);
// The first `n` characters of `s` (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

// Lines end at "\n"; a "\r" right before it is removed. A final line ending adds no empty line.
std::vector<std::string_view> split_lines(std::string_view s);

// Pieces between runs of Unicode white space; none for a blank text.
std::vector<std::string_view> split_white_space(std::string_view s);
// Splits at characters for which `is_separator` holds; empty pieces dropped.
template <class Pred>
std::vector<std::string_view> split_chars(std::string_view s, Pred is_separator) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    char32_t c = decode_char(s, i, len);
    if (is_separator(c)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Pieces between every occurrence of `sep`, empty pieces kept ("a,,b" -> a, "", b).
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep);
// `parts` with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace velk::helpers
