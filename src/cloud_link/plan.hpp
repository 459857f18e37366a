#pragma once
// The hosted model plan ("VELK AI Pro"): its status fetch into the process-wide plan cache, what
// happens when the plan ends, and the plan's key source. The accessors that every model request
// asks (address, purpose header, model check) live with the model client (llm_client::hosted),
// which reads this cache; they answer "no plan" at once, without a lock, while the settings do not
// use the plan.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "cloud_link/link.hpp"
#include "settings/ai_plan.hpp"

namespace velk::cloud_link {

// The plan of one status answer ("active" true); the model lists and defaults as the answer gives
// them.
velk_ai::AiPlan plan_from_status(const nlohmann::json& status, std::string base_url, std::string token);

// Fetches the plan's status when the account's plan is "ai_pro" and a token is stored, and
// replaces the cache; drops it for any other plan, without a token, on 401 or an inactive
// answer; keeps it on network failures and other errors. After a change (with the window there):
// the plan's end switches `ai_source` "velk" back to "own" and tells the user, the settings are
// applied again, the model lists reload and "settings-changed" goes out.
void refresh_plan(CloudLink& link, std::string_view plan_name);

// A copy of the cached plan.
std::optional<velk_ai::AiPlan> ai_plan_snapshot();

// "velk" when requests use the hosted plan, "own" when they use the user's keys.
std::string ai_key_source(const settings::AppSettings& settings);

// Body of `velk_ai_status`: the cloud's status object with "source", "own_keys" and
// "tokens_per_usd" set, or null.
nlohmann::json velk_ai_status(CloudLink& link);

}  // namespace velk::cloud_link
