#include "sandbox/package_names.hpp"

#include <array>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::sandbox {

using helpers::is_white_space;
using helpers::decode_char;

namespace {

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

}  // namespace

std::vector<std::string_view> package_names(std::string_view text) {
  return split_chars(text, [](char32_t c) { return c == ',' || is_white_space(c); });
}

}  // namespace velk::sandbox
