/*
 * Cuts the JSON object out of a model's answer, ignoring text around it, and reads it as a Plan.
 */
#include "maintenance/plan.hpp"

#include "json/json.hpp"

namespace velk::maintenance {

std::optional<Plan> parse_plan(std::string_view answer) {
  std::size_t open = answer.find('{');
  std::size_t close = answer.rfind('}');
  // For "} {" the length computed below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto plan = json::read_record<Plan>(answer.substr(open, close - open + 1), json::ArrayForm::allowed);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

}  // namespace velk::maintenance
