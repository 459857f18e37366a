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
  std::optional<std::string> access_token;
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

}  // namespace velk::llm_client::hosted
