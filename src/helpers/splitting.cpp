/*
 * Cuts text into words, items or slugs, and drops pieces that end up empty. Two of the splitters
 * share split_chars, which tests decoded characters; the others cut at lines, commas or '-' and
 * then clean each piece. Functions that return string views copy no text, so apart from the route
 * words, the views are valid only while the input is. normalize_route_list builds on
 * route_list_contains.
 */
#include "helpers/splitting.hpp"

#include <utf8proc.h>

#include <array>

#include "helpers/unicode.hpp"

namespace velk::helpers {

namespace {

// Splits at characters for which `is_separator` holds; empty pieces dropped.
template <class Pred>
std::vector<std::string_view> split_chars(std::string_view s, Pred is_separator) {
  // For "a,,b" the first comma emits "a" and moves start to 2, the second finds nothing between
  // and moves it to 3, and the tail "b" is added after the loop.
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    char32_t c = decode_char(s, i, len);
    if (is_separator(c)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + len;
    }
    // Moves by whole characters, so a multi-byte character is never cut. The loop relies on
    // decode_char setting a length of at least 1.
    i += len;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace

namespace sandbox {
std::vector<std::string_view> package_names(std::string_view text) {
  return split_chars(text, [](char32_t c) { return c == ',' || is_white_space(c); });
}
}  // namespace sandbox

namespace agent {
std::vector<std::string_view> reply_words(std::string_view text) {
  return split_chars(text, [](char32_t c) { return !(c == '\'' || is_alphanumeric(c)); });
}

std::vector<std::string> normalized_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text)) {
    std::string joined;
    for (auto word : split_white_space(line)) {
      // The blank goes in front of every word but the first, so none is left at the end.
      if (!joined.empty()) joined += ' ';
      joined.append(word);
    }
    if (!joined.empty()) out.push_back(std::move(joined));
  }
  return out;
}
}  // namespace agent

namespace memory {
std::vector<std::string_view> list_items(std::string_view value) {
  while (!value.empty() && (value.front() == '[' || value.front() == ']')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '[' || value.back() == ']')) value.remove_suffix(1);
  std::vector<std::string_view> out;
  // The comma split comes before the quotes are removed, so quotes do not protect a comma: "a, b"
  // in quotes gives the items a and b.
  for (auto piece : split_on(value, ",")) {
    piece = trim(piece);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}
}  // namespace memory

namespace settings {
std::vector<std::string_view> route_list_contains(std::string_view list) {
  static constexpr std::array<std::string_view, 4> kWords = {"local", "free", "shared", "paid"};
  auto pieces = split_on(list, ",");
  for (auto& p : pieces) p = trim(p);
  std::vector<std::string_view> out;
  // Looping over the fixed words on the outside gives the fixed order and, with the break, lists a
  // repeated word once. The views point to the static table, not to the list.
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
  // 4 is the size of kWords and must change with it. Unknown words are gone by now, so a list with
  // only unknown words also becomes "all".
  if (words.empty() || words.size() == 4) return "all";
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ',';
    out.append(w);
  }
  return out;
}
}  // namespace settings

namespace skills {
std::vector<std::string> valid_vote_slug(const std::vector<std::string>& texts, const FindSkillSlug& find_skill,
                                         const Slugify& slugify) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    std::string slug;
    // An installed skill takes precedence; the builder runs only when none is found. Both results
    // go through the same check below.
    if (auto found = find_skill(text)) slug = std::move(*found);
    else slug = slugify(text);
    // The limit counts bytes, which equal characters for any slug that passes the ASCII check.
    if (slug.empty() || slug.size() > 80) continue;
    bool ok = true;
    for (char c : slug)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        ok = false;
    if (ok) out.push_back(std::move(slug));
  }
  return out;
}

std::vector<std::string_view> slug_pieces(std::string_view slug) {
  std::vector<std::string_view> out;
  for (auto p : split_on(slug, "-"))
    if (!p.empty()) out.push_back(p);
  return out;
}
}  // namespace skills

}  // namespace velk::helpers
