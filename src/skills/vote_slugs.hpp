#pragma once
// The slugs a skill vote names.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::skills {

// The skills module's services a vote needs: the slug of an installed skill found by name or
// slug, and the slug builder.
using FindSkillSlug = std::function<std::optional<std::string>(std::string_view)>;
using Slugify = std::function<std::string(std::string_view)>;

// Slugs of a vote's texts that are 1..80 bytes of ASCII letters, digits, '-' and '_'.
std::vector<std::string> valid_vote_slug(const std::vector<std::string>& texts, const FindSkillSlug& find_skill,
                                         const Slugify& slugify);
// Pieces of a slug between '-' signs, empty ones dropped.
std::vector<std::string_view> slug_pieces(std::string_view slug);

}  // namespace velk::skills
