#pragma once
// Parts of a team plan: which are ready and the results a part needs.
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::team {

struct PlanPart {
  std::uint64_t number = 0;
  std::vector<std::uint64_t> needs;  // numbers of the parts whose results this part needs
};
// "Part N: result" for each needed part that has a result, joined with a blank line.
// `results` runs parallel to `plan`; `index` is the position of the part in `plan`.
std::string needed_results(const std::vector<PlanPart>& plan,
                           const std::vector<std::optional<std::string>>& results, std::size_t index);

// Positions of the parts in state "waiting" whose needs are all in state "done". `states` runs
// parallel to `parts`.
std::vector<std::size_t> ready_parts(const std::vector<PlanPart>& parts, const std::vector<std::string>& states);

}  // namespace velk::team
