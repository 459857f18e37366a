#pragma once
// Turning a decision's tier into a concrete, affordable model: the paid candidates and the price
// cap, the cheapest rated and the sibling choice, the hosted plan's code model, and the pick of
// the best free model for a task's class, type and complexity.
#include "llm_client/client.hpp"
#include "router/decision.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::router {

using llm_client::ModelClient;
using llm_client::ModelConfig;

struct PaidCandidate {
  std::string id;
  double price_in = 0;
  double price_out = 0;
  std::uint64_t context = 0;
  std::int64_t created = 0;
};

bool has_provider_for_model(const ModelConfig& config, const llm_client::PaidModel& model);
void candidate_models(const ModelClient& client, const ModelConfig& config, RouteDecision& decision);
void paid_price_cap(const ModelClient& client, const ModelConfig& config, RouteDecision& decision);
std::optional<std::string> paid_model_for_kind(const ModelClient& client, const ModelConfig& config,
                                               std::string_view current, std::string_view kind);
std::vector<PaidCandidate> paid_candidates(const ModelClient& client, const ModelConfig& config, bool code);
// (model id, input + output price) in order.
std::optional<std::string> cheapest_rated(const std::vector<std::pair<std::string, double>>& priced,
                                          std::string_view task_kind, std::uint8_t min_level);
std::string sibling_for_kind(const std::vector<llm_client::PaidModel>& records, std::string_view current,
                             std::string_view kind);
std::optional<std::string> plan_code_model(const ModelConfig& config, std::string_view effort);
// Whether a routed model takes images: never when it refused one before; a shared network's
// model ("mesh:<id>") as its offer says, on tier 1 the local server's capabilities, on tier 2 the
// free catalogue, else (and for a shared model not on offer) its name.
bool accepts_images(std::string_view model, std::uint8_t tier, const ModelClient& client);
// Whether a model on offer in the shared network takes images, as its offer says.
bool shared_sees_pictures();
// The price cap in US dollars per million tokens.
double price_cap(const ModelConfig& config);

// "1-3", "4-6", "7-8", "9-10"; empty for 0.
std::string complexity_bucket(std::uint8_t complexity);
// "<task type>#<bucket>"; empty without a task type or complexity.
std::string bucket_detail(std::string_view task_type, std::uint8_t complexity);

std::optional<std::string> pick_for_bucket(const ModelClient& client, std::string_view cls, std::string_view task_type,
                                           const std::vector<std::string>& excluded, std::string_view effort,
                                           std::uint8_t complexity);
std::optional<std::string> pick_for_bucket_entry(const ModelClient& client, std::string_view cls,
                                                 const std::vector<std::string>& excluded);

}  // namespace velk::router
