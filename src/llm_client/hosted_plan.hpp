#pragma once
// What the model client asks of the hosted AI plan (the cloud link owns the plan). Until the cloud
// link installs its source, no plan is known: every address comes from the providers' own table.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::llm_client::hosted {

struct PlanSnapshot {
  std::string base_url;                     // the plan's base address
  std::vector<std::string> providers;       // provider names the plan covers
  std::optional<std::string> access_token{};  // the plan's credential; never logged
  std::string judge_model{};                  // the model for routing decisions
  std::string paid_default{};
  std::string code_default{};
  std::string code_cheap{};
  std::string advisor_model{};
  double tokens_per_usd = 0.0;
  std::vector<std::string> paid_ids{};  // the plan's models of class "paid", in plan order
  std::vector<std::string> code_ids{};  // the plan's code models, in plan order
  std::vector<std::string> chat_ids{};  // the plan's chat models, in plan order
  std::vector<std::string> model_ids{}; // every model of the plan, in plan order
};

// The cloud link installs the reader of its cached plan; nullptr removes it.
void set_plan_source(std::function<std::optional<PlanSnapshot>()> source);
// Process-wide flag: the settings say the keys come from the hosted plan.
void set_plan_active(bool active);
bool plan_active();
std::optional<PlanSnapshot> plan_snapshot();

// "<base>/api/ai/v1/<provider>/chat/completions" when the plan is active and lists the provider.
std::optional<std::string> plan_url(std::string_view provider);
std::optional<std::string> plan_models_url(std::string_view provider);
// ("X-VELK-Purpose", purpose) for an address on the plan when the task has a purpose.
std::optional<std::pair<std::string, std::string>> purpose_header(std::string_view address);
// Whether the address starts with the active plan's base address.
bool is_plan_address(std::string_view address);

// Whether the plan allows the model for code use (`code`) or chat use: true without an active
// plan or without a cached plan, for the plan's judge model, and when the plan has no lists;
// else membership of the list for the use (false when that list is empty but the other is not).
bool plan_has_model(std::string_view model, bool code);
// The snapshot while the plan is active; none otherwise.
std::optional<PlanSnapshot> active_plan();
// For an address on the active plan: the plan's credential ("" when it has none); none for any
// other address. Requests to the plan send this instead of the user's own key.
std::optional<std::string> plan_credential_for(std::string_view address);
// Whether the active plan covers the provider (exact name).
bool plan_covers(std::string_view provider);

}  // namespace velk::llm_client::hosted
