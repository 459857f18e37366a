/*
 * Reduces a comma list of route words to one canonical string: the trimmed pieces are matched
 * against a fixed word table and the matches are joined in table order, so input order, blanks and
 * repeats don't change the result.
 */
#include "settings/route_lists.hpp"

#include <array>
#include <charconv>
#include <utf8proc.h>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"

namespace velk::settings {

using helpers::trim;
using helpers::split_on;

std::vector<std::string_view> route_list_contains(std::string_view list) {
  static constexpr std::array<std::string_view, 4> kWords = {"local", "free", "shared", "paid"};
  auto pieces = split_on(list, ",");
  for (auto& p : pieces) p = trim(p);
  std::vector<std::string_view> out;
  for (auto w : kWords)
    for (auto p : pieces)
      if (p == w) {
        // Pushes the table's own view, not the piece, so the result stays valid after the buffer
        // behind `list` is gone.
        out.push_back(w);
        break;
      }
  return out;
}

std::string normalize_route_list(std::string_view list) {
  auto words = route_list_contains(list);
  if (words.empty() || words.size() == 4) return "all";
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ',';
    out.append(w);
  }
  return out;
}

}  // namespace velk::settings
