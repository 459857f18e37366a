#pragma once
// What the model client asks of model routing. The routed completion, the route choice and the
// shared-network completion are not built yet: they answer that no model is available
// (NO_MODEL_AVAILABLE). The small pure helpers (provider prefixes, native ids, price lookup, keys)
// are complete.
#include "llm_client/client.hpp"
#include "llm_client/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::router {

struct RouteDecision {
  std::string mode;
  bool evaluated = false;
  std::uint8_t requested_tier = 0;
  std::uint8_t tier = 0;
  std::uint8_t target_tier = 0;
  std::string model;
  std::string reason;
  std::string kind;
  std::string evaluator_model;
  std::optional<std::string> notice;
  std::uint8_t max_tier = 0;
  std::string pin_model;
  std::string effort;
  std::uint8_t complexity = 0;
  std::string task_type;
  std::string judge_id;
  bool pricey_allowed = false;
};

// The error when no model can serve a call.
llm_client::LlmError no_model_error();

std::expected<RouteDecision, llm_client::LlmError> route_prompt(const llm_client::ModelClient& client,
                                                                std::optional<std::string> task_kind);
std::expected<llm_client::Completion, llm_client::LlmError> complete(const llm_client::ChatCompletionRequest& request,
                                                                     RouteDecision& decision,
                                                                     const llm_client::ModelClient& client);
std::expected<llm_client::Completion, llm_client::LlmError> mesh_complete(const llm_client::ModelClient& client,
                                                                          const llm_client::ModelConfig& config,
                                                                          const llm_client::ChatCompletionRequest& request,
                                                                          const std::string& model);

std::optional<std::string> provider_api_key(const llm_client::ModelConfig& config, std::string_view provider);
std::optional<std::string> route_api_key(const llm_client::ModelConfig& config);
std::optional<std::string> provider_model_prefix(std::string_view provider);
std::string native_model_id(std::string_view provider, std::string_view model);
// (prompt price, completion price) in US dollars per million tokens.
std::optional<std::pair<double, double>> lookup_model_price(const std::vector<llm_client::PaidModel>& models,
                                                            std::string_view model);

// Bonus of a model id for a task kind ("code", "quick", "creative", "reasoning", "vision").
std::int64_t kind_bonus(std::string_view model, bool vision, std::string_view task_kind);

}  // namespace velk::router
