#include "core/routing_wiring.hpp"

#include "helpers/unicode.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/hosted_plan.hpp"
#include "route_store/model_ratings.hpp"
#include "settings/ai_plan.hpp"
#include "util/tasks.hpp"

#include <algorithm>

namespace velk::core {

namespace {

std::optional<llm_client::hosted::PlanSnapshot> plan_for_client() {
  auto plan = velk_ai::plan_snapshot();
  if (!plan) return std::nullopt;
  llm_client::hosted::PlanSnapshot s;
  s.base_url = plan->base_url;
  s.providers = plan->providers;
  if (!plan->token.empty()) s.access_token = plan->token;
  s.judge_model = plan->judge_model;
  s.paid_default = plan->paid_default;
  s.code_default = plan->code_default;
  s.code_cheap = plan->code_cheap;
  s.advisor_model = plan->advisor_model;
  s.tokens_per_usd = plan->tokens_per_usd;
  s.paid_ids = plan->paid_ids;
  s.code_ids = plan->code_ids;
  s.chat_ids = plan->chat_ids;
  s.model_ids = plan->paid_ids;
  for (const auto* list : {&plan->code_ids, &plan->chat_ids})
    for (const auto& id : *list)
      if (std::find(s.model_ids.begin(), s.model_ids.end(), id) == s.model_ids.end()) s.model_ids.push_back(id);
  return s;
}

}  // namespace

std::string ai_key_source(const settings::AppSettings& s) {
  if (!velk_ai::plan_snapshot()) return "own";
  if (s.ai_source == "own") return "own";
  if (s.ai_source == "velk") return "velk";
  const auto& k = s.api_keys;
  for (const std::string* key : {&k.openrouter, &k.openai, &k.anthropic, &k.gemini, &k.xai, &k.cerebras, &k.mistral,
                                 &k.github})
    if (!helpers::trim(*key).empty()) return "own";
  return "velk";
}

void wire_routing(AppState& state) {
  llm_client::hosted::set_plan_source(plan_for_client);
  proxy::set_ratings_refresher([] {
    util::spawn_task("model ratings", [](std::stop_token) { model_ratings::refresh(); });
  });
  (void)state;
}

}  // namespace velk::core
