#pragma once
// The hosted model plan ("VELK AI Pro"): the process-wide plan cache that the cloud link fills
// after every plan status fetch, and the choice of the plan's model for the paid route.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::velk_ai {

// The hosted plan as the cloud link builds it from one status answer. `token` is the session
// token of the fetch: a secret, never logged.
struct AiPlan {
  std::string base_url;
  std::string token;
  std::vector<std::string> providers;
  std::string paid_default;
  std::vector<std::string> paid_ids;
  std::vector<std::string> code_ids;
  std::vector<std::string> chat_ids;
  std::string code_default;
  std::string paid_cheap;
  std::string code_cheap;
  std::string judge_model;
  std::string advisor_model;
  std::string team_worker_model;
  std::string talk_model;
  std::string fast_model;
  double tokens_per_usd = 0.0;
  bool talk_model_set = false;

  bool operator==(const AiPlan&) const = default;
};

// Replaces the cached plan. Logs "[VELK][AI] VELK AI Pro aktiv über <base_url> (<providers>)"
// when a plan starts or differs from the cached one, "[VELK][AI] VELK AI Pro aus" when the plan
// ends; an unchanged state logs nothing. True when the cache changed. Whether a plan is active is
// whether the cache holds one: the cloud link hands over nothing for a plan the cloud does not
// report active (cloud_link/plan.cpp), so no second record of the "active" answer is kept.
bool plan_log(std::optional<AiPlan> plan);

// A copy of the cached plan (none when no plan is active).
std::optional<AiPlan> plan_snapshot();

}  // namespace velk::velk_ai

namespace velk::cloud_link {

// The plan's model for the requested one: the trimmed request when the plan lists it among its
// paid models (not for "" or "auto"), else `paid_cheap`, else `paid_default`, else "".
std::string ai_plan_model(const velk_ai::AiPlan& plan, std::string_view requested);

}  // namespace velk::cloud_link
