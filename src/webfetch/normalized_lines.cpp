#include "webfetch/normalized_lines.hpp"

#include <array>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::webfetch {

using helpers::decode_char;
using helpers::split_lines;
using helpers::split_white_space;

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

std::vector<std::string> normalized_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text)) {
    std::string joined;
    for (auto word : split_white_space(line)) {
      if (!joined.empty()) joined += ' ';
      joined.append(word);
    }
    if (!joined.empty()) out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace velk::webfetch
