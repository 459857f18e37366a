/*
 * Decides by exact, case-sensitive string comparison whether one catalogue entry may be
 * recommended; a single match out of four is enough.
 */
#include "ollama/recommend_rule.hpp"

#include <algorithm>
#include <array>

#include "helpers/unicode.hpp"

namespace velk::ollama {

namespace {
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

bool is_recommendation_candidate(const TagAndFamily& entry, const std::vector<std::string>& families,
                                 const std::vector<std::string>& tags, std::string_view first_pick,
                                 std::string_view second_pick) {
  // An empty pick equals only an empty tag, so callers can pass "" for no pick.
  return contains(families, entry.family) || contains(tags, entry.tag) || entry.tag == first_pick ||
         entry.tag == second_pick;
}

}  // namespace velk::ollama
