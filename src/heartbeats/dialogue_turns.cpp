/*
 * Picks the usable user and assistant turns out of a JSON array in their stored order, skipping
 * malformed entries instead of failing.
 */
#include "heartbeats/dialogue_turns.hpp"

#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"

namespace velk::heartbeats {
std::vector<Turn> dialogue_turns(const nlohmann::json& turns) {
  std::vector<Turn> out;
  if (!turns.is_array()) return out;
  for (const auto& t : turns) {
    if (!t.is_object()) continue;
    auto role = t.find("role");
    auto text = t.find("text");
    if (role == t.end() || text == t.end() || !role->is_string() || !text->is_string()) continue;
    const auto& r = role->get_ref<const std::string&>();
    if (r != "user" && r != "assistant") continue;
    auto cut = helpers::first_chars(text->get_ref<const std::string&>(), 2000);
    // Tested after the cut, so a text with 2000 leading blanks is dropped even if words follow.
    if (helpers::trim(cut).empty()) continue;
    out.push_back({r, std::string(cut)});
    // Counts kept turns only; skipped entries use up no place.
    if (out.size() == 14) break;
  }
  return out;
}
}  // namespace velk::heartbeats
