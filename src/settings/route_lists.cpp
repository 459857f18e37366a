#include "settings/route_lists.hpp"

#include <array>
#include <charconv>
#include <utf8proc.h>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"

namespace velk::settings {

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

std::vector<std::string_view> route_list_contains(std::string_view list) {
  static constexpr std::array<std::string_view, 4> kWords = {"local", "free", "shared", "paid"};
  auto pieces = split_on(list, ",");
  for (auto& p : pieces) p = trim(p);
  std::vector<std::string_view> out;
  for (auto w : kWords)
    for (auto p : pieces)
      if (p == w) {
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
