/*
 * Keeps one process-wide optional plan behind a reader/writer lock. The refresh path goes through
 * plan_log, which compares, logs and then stores, while readers take their own copy with
 * plan_snapshot. ai_plan_model uses just the plan passed to it and takes no lock.
 */
#include "settings/ai_plan.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "settings/text_util.hpp"
#include "util/log.hpp"

namespace velk::velk_ai {
namespace {

// The cache's lock comes first when both are taken.
std::shared_mutex g_plan_lock;
std::optional<AiPlan> g_plan;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

bool plan_log(std::optional<AiPlan> plan) {
  std::unique_lock lock(g_plan_lock);
  // Every field takes part, the token included, so a plan with nothing but a new token is stored
  // and logs the active line again.
  if (g_plan == plan) return false;
  if (!plan) {
    util::log("AI", "VELK AI Pro aus");
  } else {
    util::log("AI", "VELK AI Pro aktiv über " + plan->base_url + " (" + joined(plan->providers) + ")");
  }
  // Stored last because the log line above still reads from plan.
  g_plan = std::move(plan);
  return true;
}

std::optional<AiPlan> plan_snapshot() {
  std::shared_lock lock(g_plan_lock);
  return g_plan;
}

}  // namespace velk::velk_ai

namespace velk::cloud_link {

std::string ai_plan_model(const velk_ai::AiPlan& plan, std::string_view requested) {
  std::string_view wanted = settings::text::trim(requested);
  if (!wanted.empty() && wanted != "auto" &&
      std::find(plan.paid_ids.begin(), plan.paid_ids.end(), wanted) != plan.paid_ids.end())
    return std::string(wanted);
  if (!plan.paid_cheap.empty()) return plan.paid_cheap;
  return plan.paid_default;
}

}  // namespace velk::cloud_link
