#pragma once
// The decision model: a small, cheap model that rates long tasks (tier, complexity, class and a
// short reason) and, given a shortlist, picks the paid model for effort ultra. Every call is
// recorded in the route judge log.
#include "llm_client/client.hpp"
#include "router/availability.hpp"
#include "router/candidates.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velk::router {

struct PricedModel {
  std::string id;
  double price_in = 0;
  double price_out = 0;
  std::uint64_t context = 0;
};

struct ModelVerdict {
  std::string kind;
  std::string model;
  std::string reason;
  std::uint8_t tier = 0;
  std::uint8_t complexity = 0;
  bool operator==(const ModelVerdict&) const = default;
};

struct DecisionModelResult {
  std::string judge_id;
  std::string model;
  std::optional<ModelVerdict> verdict;
};

std::optional<DecisionModelResult> ask_decision_model(const llm_client::ModelClient& client,
                                                      const llm_client::ModelConfig& config,
                                                      const TierAvailability& availability, std::string_view text,
                                                      const std::vector<PricedModel>& models, std::string_view trigger,
                                                      std::uint8_t rules_tier, std::string_view rules_class);
// (system text, user text)
std::pair<std::string, std::string> decision_prompt(std::string_view text, const std::vector<PricedModel>& models);
std::optional<ModelVerdict> parse_decision(std::string_view answer, const std::vector<PricedModel>& models);
std::string new_judge_id();
// (size rank, minus created, id); none when the model cannot be the decision model.
std::optional<std::tuple<int, std::int64_t, std::string>> evaluator_rank(const llm_client::PaidModel& model,
                                                                         const std::vector<std::string>* allow,
                                                                         const llm_client::ModelConfig& config);

// The ultra shortlist: candidates newest first, the preferred model first, at most 3 per family
// and 18 in all.
bool family_filter(std::string_view preferred_family, std::string_view candidate);
std::vector<PricedModel> ultra_shortlist(std::vector<PaidCandidate> candidates, std::string_view preferred);

}  // namespace velk::router
