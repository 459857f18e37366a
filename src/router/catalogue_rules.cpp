/*
 * Decides from an entry's id and price, and from callbacks the caller supplies, whether the entry
 * may be used. The paid filters test price and special words first, so the key and plan lookups
 * run only for entries that pass both. Nothing is kept between calls.
 */
#include "router/catalogue_rules.hpp"

#include <algorithm>
#include <array>

#include "helpers/unicode.hpp"

namespace velk::router {

using helpers::to_lower;

namespace {
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

bool has_special_word(std::string_view id, std::size_t count) {
  // The order matters: "-preview" stands last, so a count of 10 lets preview models through and 11
  // rejects them. A word added to the list must go before it, and the counts passed below must
  // grow with it.
  static constexpr std::array<std::string_view, 11> kWords = {
      "embed", "audio", "tts", "image", "realtime", "search", "guard", "moderation", "transcribe", ":free", "-preview"};
  auto lower = to_lower(id);
  for (std::size_t i = 0; i < std::min(count, kWords.size()); ++i)
    if (lower.find(kWords[i]) != std::string::npos) return true;
  return false;
}

bool is_paid_route_candidate(const llm_client::PaidModel& model, const HostedPlan* plan, ModelUse use,
                             const HasKeyedProvider& has_keyed_provider, const PlanHasModel& plan_has_model) {
  // The negated comparison also rejects NaN, which a plain "<= 0" test would let through.
  if (!(model.completion_usd_per_m > 0)) return false;
  if (has_special_word(model.id, 11)) return false;
  // Under a plan its list and its admission for this use decide alone; stored keys are not
  // consulted.
  if (plan != nullptr) return contains(plan->models, model.id) && plan_has_model(model.id, use);
  return has_keyed_provider(model.id);
}

bool is_paid_chat_candidate(const llm_client::PaidModel& model, const HasKeyedProvider& has_keyed_provider) {
  if (!(model.completion_usd_per_m > 0)) return false;
  if (has_special_word(model.id, 10)) return false;
  return has_keyed_provider(model.id);
}

bool is_cheaper_sibling(const llm_client::PaidModel& model, std::optional<std::string_view> prefix, double price_cap) {
  if (prefix && !std::string_view(model.id).starts_with(*prefix)) return false;
  // The cap is inclusive, so a model priced exactly at it passes.
  if (!(model.completion_usd_per_m > 0 && model.completion_usd_per_m <= price_cap)) return false;
  return !has_special_word(model.id, 11);
}

std::optional<std::string> vendor_prefix(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The slash stays in the prefix, so "openai/" cannot match a vendor whose name merely begins
  // with "openai".
  return std::string(id.substr(0, slash + 1));
}

ModelUse use_from_label(std::optional<std::string_view> label) {
  return label && *label == "code" ? ModelUse::code : ModelUse::chat;
}

bool is_allowed_candidate(std::string_view id, std::string_view model_policy, ModelUse use,
                          const PlanHasModel& plan_has_model, const IsUncensored& is_uncensored) {
  if (!plan_has_model(id, use)) return false;
  if (model_policy == "both") return true;
  if (model_policy == "unrestricted") return is_uncensored(id);
  return !is_uncensored(id);
}

}  // namespace velk::router
