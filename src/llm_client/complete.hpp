#pragma once
// The model client's front door: one call on a route the caller chose (complete) or on the route
// the router chooses (complete_auto), and the local model server's route.
#include "llm_client/client.hpp"
#include "llm_client/records.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::llm_client {

// The private rule, in one place: while the running task carries the private mark
// (TaskValues::private_task), a call may go to the local route, and to a paid model only when
// `private_paid` releases it (router::private_model_allowed); the free tier and the shared network
// ("mesh:" models) are refused with "PRIVATE_NO_MODEL". In local routing mode every call goes to
// the local route, so nothing is refused there. complete, complete_free and complete_paid check it
// themselves, so no caller can reach a route the project may not use.
std::optional<LlmError> private_route_refusal(const ModelConfig& config, std::uint8_t tier, std::string_view model);
LlmError private_no_model_error();

// tier: 1 local, 2 free, 3 paid (any other value counts as 2).
std::expected<Completion, LlmError> complete(const ModelClient& client, ChatCompletionRequest request,
                                             const std::string& model, std::uint8_t tier);
std::expected<Completion, LlmError> complete_auto(const ModelClient& client, const ChatCompletionRequest& request);

// The router installs its routed completion and shared-network completion here at start.
void install_router(const ModelClient& client, RouterHooks hooks);

// The paid route and the free route with failover.
std::expected<Completion, LlmError> complete_paid(const ModelClient& client, const ModelConfig& config,
                                                  const ChatCompletionRequest& request, const std::string& model);
std::expected<Completion, LlmError> complete_free(const ModelClient& client, const std::string& model,
                                                  std::string_view task_kind, const ModelConfig& config,
                                                  const ChatCompletionRequest& request);

// ---- local model server ----------------------------------------------------------------------

std::expected<Completion, LlmError> complete_local(const ModelClient& client, const ModelConfig& config,
                                                   const ChatCompletionRequest& request, std::optional<bool> think);
std::vector<std::string> local_model_capabilities(const ModelClient& client, const ModelConfig& config,
                                                  const std::string& model);
nlohmann::json keep_alive_value(std::uint32_t minutes);
void record_local_speed(const std::string& model, double tokens_per_second);

}  // namespace velk::llm_client

namespace velk::providers {
// Tokens per second the local route measured for a model.
std::optional<double> measured_speed(std::string_view model);
}  // namespace velk::providers
