/*
 * Writes a route decision as JSON in an ordered object, so the assignments below fix the order of
 * the keys in the output.
 */
#include "router/decision.hpp"

namespace velk::router {

nlohmann::ordered_json decision_to_json(const RouteDecision& d) {
  nlohmann::ordered_json j;
  j["mode"] = d.mode;
  j["evaluated"] = d.evaluated;
  j["requested_tier"] = d.requested_tier;
  j["tier"] = d.tier;
  j["target_tier"] = d.target_tier;
  j["model"] = d.model;
  j["reason"] = d.reason;
  j["kind"] = d.kind;
  j["evaluator_model"] = d.evaluator_model;
  // Both branches must have one type, so the missing case is wrapped too.
  j["notice"] = d.notice ? nlohmann::ordered_json(*d.notice) : nlohmann::ordered_json(nullptr);
  j["max_tier"] = d.max_tier;
  j["pin_model"] = d.pin_model;
  j["effort"] = d.effort;
  j["complexity"] = d.complexity;
  j["task_type"] = d.task_type;
  return j;
}

}  // namespace velk::router
