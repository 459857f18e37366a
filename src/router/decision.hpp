#pragma once
// The routing decision of one task or code turn: which tier and model serve it and why. The
// caller keeps it for the whole task; the routed completion and the escalation correct it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velk::router {

struct RouteDecision {
  std::string mode;
  bool evaluated = false;
  std::uint8_t requested_tier = 0;
  std::uint8_t tier = 0;
  std::uint8_t target_tier = 0;
  std::string model;
  std::string reason;
  std::string kind;
  std::string evaluator_model;
  std::optional<std::string> notice;
  std::uint8_t max_tier = 0;
  std::string pin_model;
  std::string effort;
  std::uint8_t complexity = 0;
  std::string task_type;
  // Not serialised: the route judge line of the decision model's call, and whether paid models
  // above the price cap may be used.
  std::string judge_id;
  bool pricey_allowed = false;
  bool operator==(const RouteDecision&) const = default;
};

// The fifteen members in their order ("notice" null when absent).
nlohmann::ordered_json decision_to_json(const RouteDecision& decision);

}  // namespace velk::router
