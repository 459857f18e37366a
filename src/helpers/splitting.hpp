#pragma once
// The small splitting rules of several modules; every routine keeps text order and drops empty
// pieces.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::helpers::sandbox {
// Names separated by Unicode white space or ','.
std::vector<std::string_view> package_names(std::string_view text);
}  // namespace velk::helpers::sandbox

namespace velk::helpers::agent {
// Maximal runs of letters, digits (any script) and the apostrophe '.
std::vector<std::string_view> reply_words(std::string_view text);
// Lines with white-space runs collapsed to one blank and both ends trimmed; empty lines dropped.
std::vector<std::string> normalized_lines(std::string_view text);
}  // namespace velk::helpers::agent

namespace velk::helpers::memory {
// Items of a front-matter list value: '[' and ']' at both ends removed, split at ',', each item
// trimmed of white space and then of double quotes; empty items dropped.
std::vector<std::string_view> list_items(std::string_view value);
}  // namespace velk::helpers::memory

namespace velk::helpers::settings {
// Which of "local", "free", "shared", "paid" (in that order) occur as trimmed pieces of a comma
// list (exact, case-sensitive).
std::vector<std::string_view> route_list_contains(std::string_view list);
// The route-choice normaliser: "all" when all four or none are present, else the present words
// joined with ",".
std::string normalize_route_list(std::string_view list);
}  // namespace velk::helpers::settings

namespace velk::helpers::skills {
// The skills module's services a vote needs: the slug of an installed skill found by name or
// slug, and the slug builder.
using FindSkillSlug = std::function<std::optional<std::string>(std::string_view)>;
using Slugify = std::function<std::string(std::string_view)>;

// Slugs of a vote's texts that are 1..80 bytes of ASCII letters, digits, '-' and '_'.
std::vector<std::string> valid_vote_slug(const std::vector<std::string>& texts, const FindSkillSlug& find_skill,
                                         const Slugify& slugify);
// Pieces of a slug between '-' signs, empty ones dropped.
std::vector<std::string_view> slug_pieces(std::string_view slug);
}  // namespace velk::helpers::skills
