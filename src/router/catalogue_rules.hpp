#pragma once
// Predicates that pick models out of the catalogues before any ranking. Each answers keep or drop
// for one entry; callers collect the kept entries in catalogue order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/client.hpp"

namespace velk::router {

enum class ModelUse { chat, code };

// The hosted plan's listed models (the copy the caller takes before filtering).
struct HostedPlan {
  std::vector<std::string> models;
};

// Services of neighbouring modules, handed in by the caller:
// does a provider with a stored key serve this id (router::pick_keyed_provider found one)?
using HasKeyedProvider = std::function<bool(std::string_view id)>;
// does the hosted plan admit the id for this use (true while no plan is active)?
using PlanHasModel = std::function<bool(std::string_view id, ModelUse use)>;
// is the id marked as a model without content restrictions?
using IsUncensored = std::function<bool(std::string_view id)>;

// Whether the lower-cased id holds one of the first `count` special-purpose words (10 or 11).
bool has_special_word(std::string_view id, std::size_t count);

bool is_paid_route_candidate(const llm_client::PaidModel& model, const HostedPlan* plan, ModelUse use,
                             const HasKeyedProvider& has_keyed_provider, const PlanHasModel& plan_has_model);
bool is_paid_chat_candidate(const llm_client::PaidModel& model, const HasKeyedProvider& has_keyed_provider);
bool is_cheaper_sibling(const llm_client::PaidModel& model, std::optional<std::string_view> vendor_prefix, double price_cap);

// The vendor prefix of a model id ("vendor/"), none when the id holds no '/'.
std::optional<std::string> vendor_prefix(std::string_view id);

// The use from the running task's model-use label: code only for exactly "code".
ModelUse use_from_label(std::optional<std::string_view> label);

// Whether a candidate passes the plan and the content policy ("unrestricted", "both", anything
// else counts as "restricted").
bool is_allowed_candidate(std::string_view id, std::string_view model_policy, ModelUse use,
                          const PlanHasModel& plan_has_model, const IsUncensored& is_uncensored);

// The candidates (anything with an `id` member) that pass, in input order.
template <class Candidate>
std::vector<Candidate> allowed_candidates(const std::vector<Candidate>& candidates, std::string_view model_policy,
                                          std::optional<std::string_view> use_label,
                                          const PlanHasModel& plan_has_model, const IsUncensored& is_uncensored) {
  ModelUse use = use_from_label(use_label);
  std::vector<Candidate> out;
  for (const auto& c : candidates)
    if (is_allowed_candidate(c.id, model_policy, use, plan_has_model, is_uncensored)) out.push_back(c);
  return out;
}

}  // namespace velk::router
