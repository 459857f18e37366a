/*
 * Picks the parts that may start now and gathers the results a part builds on, matching needs to
 * parts by number and parts to their states or results by position.
 */
#include "team/plan_parts.hpp"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "helpers/unicode.hpp"

namespace velk::team {

std::vector<std::size_t> ready_parts(const std::vector<PlanPart>& parts, const std::vector<std::string>& states) {
  // An unknown number, or a part beyond the end of `states`, gives an empty state; that is not
  // "done", so the part needing it is not ready.
  auto state_of_number = [&](std::uint64_t number) -> std::string_view {
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (parts[i].number == number) return i < states.size() ? std::string_view(states[i]) : std::string_view();
    return {};
  };
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i >= states.size() || states[i] != "waiting") continue;
    bool all_done = true;
    for (auto need : parts[i].needs)
      if (state_of_number(need) != "done") all_done = false;
    if (all_done) ready.push_back(i);
  }
  return ready;
}

std::string needed_results(const std::vector<PlanPart>& plan,
                           const std::vector<std::optional<std::string>>& results, std::size_t index) {
  std::string out;
  if (index >= plan.size()) return out;
  // The output follows the order of the needs list. A need without a result is left out, and the
  // first part with the number decides.
  for (auto need : plan[index].needs) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].number != need) continue;
      if (i < results.size() && results[i]) {
        if (!out.empty()) out += "\n\n";
        out += "Part " + std::to_string(need) + ": " + *results[i];
      }
      break;
    }
  }
  return out;
}

}  // namespace velk::team
