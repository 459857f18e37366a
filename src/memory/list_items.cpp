#include "memory/list_items.hpp"

#include <array>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::memory {

using helpers::decode_char;
using helpers::trim;
using helpers::split_on;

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

std::vector<std::string_view> list_items(std::string_view value) {
  while (!value.empty() && (value.front() == '[' || value.front() == ']')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '[' || value.back() == ']')) value.remove_suffix(1);
  std::vector<std::string_view> out;
  for (auto piece : split_on(value, ",")) {
    piece = trim(piece);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

}  // namespace velk::memory
