/*
 * Turns the texts of a vote into slugs, in input order and with duplicates kept. Lookup and slug
 * builder are passed in, so nothing here touches the store.
 */
#include "skills/vote_slugs.hpp"

#include <array>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::skills {

using helpers::split_on;

std::vector<std::string> valid_vote_slug(const std::vector<std::string>& texts, const FindSkillSlug& find_skill,
                                         const Slugify& slugify) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    std::string slug;
    // The builder is used only when the lookup finds nothing; a found slug that fails the checks
    // below is dropped, not rebuilt.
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
