/*
 * Splits a list value into views of the caller's characters, so the text behind the value must
 * outlive the result.
 */
#include "memory/list_items.hpp"

#include <array>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::memory {

using helpers::trim;
using helpers::split_on;

std::vector<std::string_view> list_items(std::string_view value) {
  while (!value.empty() && (value.front() == '[' || value.front() == ']')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '[' || value.back() == ']')) value.remove_suffix(1);
  std::vector<std::string_view> out;
  for (auto piece : split_on(value, ",")) {
    // White space goes first so that the quotes behind it are reached; blanks inside the quotes
    // stay.
    piece = trim(piece);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

}  // namespace velk::memory
