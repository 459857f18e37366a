#include "skills/vote_slugs.hpp"

#include <array>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::skills {

using helpers::decode_char;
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

std::vector<std::string> valid_vote_slug(const std::vector<std::string>& texts, const FindSkillSlug& find_skill,
                                         const Slugify& slugify) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    std::string slug;
    if (auto found = find_skill(text)) slug = std::move(*found);
    else slug = slugify(text);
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

}  // namespace velk::skills
