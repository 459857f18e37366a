/*
 * Turns the settings record into the model client's configuration in a fixed sequence: a
 * field-by-field copy, the local-only rule, the hosted plan's overrides, the preferred model, and
 * last the key table the router reads. Later steps read what earlier ones wrote, so the order
 * matters: the preferred model looks for keys the plan may have cleared, and the router's table
 * has to mirror the final keys. The overload that takes the plan as an argument holds all the
 * rules. The two-argument overload gathers the process-wide values and hands them to it.
 */
#include "core/client_config.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/unicode.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/tool_calls.hpp"
#include "llm_client/providers.hpp"
#include "settings/settings.hpp"
#include "core/keyed_providers.hpp"

namespace velk::core {
namespace {

std::string trimmed(std::string_view text) { return std::string(helpers::trim(text)); }

// Budgets and price caps: a negative value or one that is not a number means "none".
double non_negative(double value) { return value >= 0.0 ? value : 0.0; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Provider name and the key it reads, in this fixed order. OpenRouter's key has a field of its own.
struct ProviderKeyRow {
  std::string_view provider;
  // A pointer to member rather than a value, so the table stays constexpr and can be applied to
  // the key record of any settings object.
  std::string settings::ApiKeys::*key;
};
// Keys without a row here are not offered to keyed_providers and so do not reach provider_keys.
// The names must match the strings used for paid_provider and the families apply_preferred_model
// looks up.
constexpr ProviderKeyRow kProviderKeys[] = {
    {"gemini", &settings::ApiKeys::gemini},   {"cerebras", &settings::ApiKeys::cerebras},
    {"mistral", &settings::ApiKeys::mistral}, {"github", &settings::ApiKeys::github},
    {"openai", &settings::ApiKeys::openai},   {"anthropic", &settings::ApiKeys::anthropic},
    {"xai", &settings::ApiKeys::xai},
};

void copy_settings(llm_client::ClientConfig& c, const settings::AppSettings& s) {
  // The local route makes no sense with local models off, so it falls back to "auto". The
  // comparison is exact: "Local" passes through unchanged.
  c.routing_mode = (!s.local_enabled && s.routing_mode == "local") ? std::string("auto") : s.routing_mode;
  c.model_source = settings::parse_list_value(s.model_source);
  c.local_enabled = s.local_enabled;
  c.local_unload_min = s.local_unload_min;
  c.openrouter_key = trimmed(s.api_keys.openrouter);
  c.free_model = trimmed(s.free_model);
  if (c.free_model.empty()) c.free_model = "auto";
  c.temperature = s.temperature;
  c.max_tokens = s.max_tokens;
  c.auto_failover = s.auto_failover;
  c.auto_model = s.auto_model;
  c.ollama_base_url = normalize_ollama_base_url(s.ollama_base_url);
  c.local_model = trimmed(s.local_model);
  c.paid_enabled = s.paid_enabled;
  c.paid_provider = s.paid_provider;
  c.paid_model = trimmed(s.paid_model);
  // The record is reused between calls and emplace keeps existing entries, so without clearing, a
  // removed or changed key would survive.
  c.provider_keys.clear();
  std::map<std::string, std::string> stored;
  for (const auto& row : kProviderKeys) stored.emplace(row.provider, s.api_keys.*row.key);
  for (auto& [provider, key] : core::keyed_providers(stored))
    c.provider_keys.emplace(std::move(provider), std::move(key));
  c.free_providers_off = s.free_providers_off;
  // OpenRouter's key is not in provider_keys, so it needs its own branch. Any other provider is
  // matched by exact name, and one without an entry leaves the paid key empty.
  if (c.paid_provider == "openrouter") {
    c.paid_key = c.openrouter_key;
  } else {
    auto it = c.provider_keys.find(c.paid_provider);
    c.paid_key = it != c.provider_keys.end() ? it->second : std::string();
  }
  c.paid_budget_usd = non_negative(s.paid_budget_usd);
  c.paid_daily_budget_usd = non_negative(s.paid_daily_budget_usd);
  c.pricey_usd_per_m = non_negative(s.pricey_usd_per_m);
  c.pricey_tokens_per_m = non_negative(s.pricey_tokens_per_m);
  c.openrouter_cheapest = s.openrouter_cheapest;
  c.model_policy = s.model_policy;
  c.openrouter_max_price_factor = s.openrouter_max_price_factor;
  c.openrouter_ignore = s.openrouter_ignore;
  c.openrouter_order = s.openrouter_order;
  c.avoid_training = s.avoid_training;
  c.private_paid = s.private_paid;
  c.route_bands = s.route_bands;
  c.route_judge = s.route_judge;
  c.reasoning_effort = s.reasoning_effort;
  c.rate_limits.clear();
  for (const auto& [name, limit] : s.rate_limits) {
    c.rate_limits.emplace(name, llm_client::RateLimit{limit.rpm, limit.tpm, limit.rpd, limit.tpd});
  }
}

// The key is taken by value, so a caller may pass one of the record's own fields while this
// function overwrites the record.
void choose_paid(llm_client::ClientConfig& c, std::string provider, std::string key, const std::string& model) {
  c.paid_enabled = true;
  c.paid_provider = std::move(provider);
  c.paid_key = std::move(key);
  c.paid_model = model;
  c.routing_mode = "paid";
  c.auto_model = false;
}

void apply_preferred_model(llm_client::ClientConfig& c, const std::string& preferred, bool plan_in_force) {
  if (preferred.empty() || preferred == "auto") return;
  // Tested before the plan, so a free route id switches the route whether or not a plan is in
  // force.
  if (llm_client::is_free_route_id(preferred)) {
    c.routing_mode = "free";
    c.free_model = preferred;
    c.auto_model = false;
    return;
  }
  if (plan_in_force) {
    // The plan decides the paid model; only a preferred model the plan chose pins the route.
    if (c.paid_enabled && c.paid_model == preferred) {
      c.routing_mode = "paid";
      c.auto_model = false;
    }
    return;
  }
  std::string family = model_family(preferred);
  // The family of Gemini models is "google", but the key table files their key under "gemini".
  if (family == "google") family = "gemini";
  // An OpenRouter key is used for whatever family the model has; the family's own key is the
  // second choice. With neither, the configuration stays as it was.
  if (!c.openrouter_key.empty()) {
    choose_paid(c, "openrouter", c.openrouter_key, preferred);
  } else if (auto it = c.provider_keys.find(family); it != c.provider_keys.end()) {
    // Copied, not moved out of the map, because fill_router_keys still copies provider_keys
    // afterwards.
    std::string key = it->second;
    choose_paid(c, family, std::move(key), preferred);
  }
}

// The router's key lookup still reads one table with OpenRouter in it and the key of the call.
void fill_router_keys(llm_client::ClientConfig& c) {
  c.api_keys = c.provider_keys;
  if (!c.openrouter_key.empty()) c.api_keys["openrouter"] = c.openrouter_key;
  c.paid_api_key = c.paid_key;
}

}  // namespace

std::string normalize_ollama_base_url(std::string_view url) {
  std::string_view u = helpers::trim(url);
  while (u.ends_with('/')) u.remove_suffix(1);
  if (u.ends_with("/v1")) u.remove_suffix(3);
  while (u.ends_with('/')) u.remove_suffix(1);
  if (u.empty()) return "http://localhost:11434";
  return std::string(u);
}

std::string model_family(std::string_view model) { return router::model_family(model); }

void apply_client_config(llm_client::ClientConfig& config, const settings::AppSettings& s, bool plan_flag,
                         const std::optional<velk_ai::AiPlan>& plan) {
  copy_settings(config, s);

  // The source list must be exactly "local"; it then overrides whatever routing mode was copied.
  if (config.model_source == std::vector<std::string>{"local"} && config.local_enabled) config.routing_mode = "local";

  const bool plan_in_force = plan_flag && plan.has_value();
  const std::string preferred = trimmed(s.preferred_model);
  // A plan can be in force without paying: it must also offer OpenRouter and name a default paid
  // model.
  const bool plan_pays = plan_in_force && contains(plan->providers, "openrouter") && !plan->paid_default.empty();
  if (plan_pays) {
    config.paid_enabled = true;
    config.paid_provider = "openrouter";
    // The preferred model when the plan lists it, else the plan's cheaper default, else its default.
    config.paid_model = cloud_link::ai_plan_model(*plan, preferred);
    config.paid_key = plan->token;
    // Zero means no cap, so the user's own budget does not limit calls made on the plan's token.
    config.paid_budget_usd = 0.0;
  }
  if (plan_in_force) {
    // The user's own keys stay in the settings but are not used while the plan supplies access.
    config.openrouter_key.clear();
    config.provider_keys.clear();
    // The paid key was taken from those keys unless the plan supplied its own.
    if (!plan_pays) config.paid_key.clear();
  }

  apply_preferred_model(config, preferred, plan_in_force);
  // Has to come last, since the steps before it may still change the keys.
  fill_router_keys(config);
}

void apply_client_config(llm_client::ClientConfig& config, const settings::AppSettings& s) {
  llm_client::set_native_tools_enabled(s.native_tools);
  const bool plan_flag = llm_client::hosted::plan_active();
  std::optional<velk_ai::AiPlan> plan;
  // Without the flag the plan stays empty, and the rules then use the user's own keys.
  if (plan_flag) plan = velk_ai::plan_snapshot();
  apply_client_config(config, s, plan_flag, plan);
}

}  // namespace velk::core
