#pragma once
// Model routing: for every model call the route (local, free, paid, shared network) and the
// model, from the effort, the task, the availability, the limits and the budgets; the routed
// completion with its fallbacks and notices; escalation of stuck tasks; the chat model choices.
// The model client calls back into routing through the hooks that install() sets.
#include "llm_client/client.hpp"
#include "llm_client/records.hpp"
#include "router/availability.hpp"
#include "router/decision.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::router {

using llm_client::ChatCompletionRequest;
using llm_client::Completion;
using llm_client::LlmError;
using llm_client::ModelClient;
using llm_client::ModelConfig;

// Installs the routed completion and the shared-network completion into the client.
void install(const ModelClient& client);

LlmError no_model_error();
LlmError shared_no_model_error();

// The private rule of the model client (llm_client::private_route_refusal): a call of a task that
// carries the private mark may use the local route (and everything in routing mode "local") and a
// paid model that the private list releases; a free provider, any other paid model and the shared
// network are refused with PRIVATE_NO_MODEL.
std::optional<LlmError> private_refusal(const ModelConfig& config, std::uint8_t tier, std::string_view model);

// The route a decision's first call takes, set in the decision: routing mode "local" takes the
// local model; a task with the private mark leaves a free provider or a paid model the private
// list does not release for the released paid model, else for the local model.
void settle_route(const ModelConfig& config, RouteDecision& decision);

// The routed completion: the decision's route with fallbacks; corrects the decision in place.
std::expected<Completion, LlmError> complete(const ModelClient& client, ChatCompletionRequest request,
                                             RouteDecision& decision);
// One model on one tier, no fallback.
std::expected<Completion, LlmError> complete_with_model(const ModelClient& client, ChatCompletionRequest request,
                                                        const std::string& model, std::uint8_t tier);
// The model a user chose (a chat's or a helper's setting) on its own route; a private task's choice
// goes through the routed completion, which keeps it to the routes a private project may use.
std::expected<Completion, LlmError> complete_chosen(const ModelClient& client, const ChatCompletionRequest& request,
                                                    const std::string& model, std::uint8_t tier);
// The shared network for a request, its answer streamed to the task's delta callback as it comes.
// Declined (an empty error): another route may answer. An error: the peer's answer broke off
// after text was passed on that the receiver cannot take back, so no other route may. When the
// purchase itself failed, `failure` (if given) receives the mesh's own error text; when only the
// request's pictures leave every offered model out, it receives "no_pictures".
std::expected<Completion, std::optional<LlmError>> shared_route(const ModelClient& client, const ModelConfig& config,
                                                               const ChatCompletionRequest& request,
                                                               const RouteDecision& decision,
                                                               std::string* failure = nullptr);
// A "mesh:" model named directly: its answer, the mesh's error when the purchase failed
// (shared_failed_error), or SHARED_NO_MODEL when the shared network declined before buying.
std::expected<Completion, LlmError> mesh_complete(const ModelClient& client, const ModelConfig& config,
                                                  const ChatCompletionRequest& request, const std::string& model);
// UPSTREAM_UNAVAILABLE with the mesh's error text; a request larger than the hosts take is
// REQUEST_TOO_LARGE with status 413 and their limit in its text; pictures the model does not see
// are NO_PICTURES, a picture that does not decode BAD_PICTURE, both with status 422.
LlmError shared_failed_error(const std::string& mesh_error);

// Route choice.
RouteDecision evaluate_task(const ModelClient& client, std::optional<std::string_view> text);
RouteDecision route_prompt(const ModelClient& client, std::optional<std::string_view> text);
RouteDecision route_task(const ModelClient& client, std::string_view text, std::string_view effort);
RouteDecision route_code_task(const ModelClient& client, std::string_view text, std::string_view effort);
std::optional<RouteDecision> shared_only_decision(const ModelClient& client, std::optional<std::string_view> text);
std::string code_task_type(std::string_view text);
bool is_quick_task(std::string_view text);
bool needs_decision_model(std::string_view text);
std::pair<std::uint8_t, std::uint8_t> route_bands_value(std::string_view bands);
// The decision for effort ultra (the strongest paid model, chosen by the decision model).
RouteDecision ultra_route(const ModelClient& client, std::string_view text, bool code);

// Moves a stuck task to a stronger tier or model; true when the decision changed.
bool escalate(const std::vector<std::string>& tried, std::string_view reason, const ModelClient& client,
              RouteDecision& decision);

// The models the user can pick for a chat (coding false) or a code session (coding true).
nlohmann::ordered_json chat_model_choices(const ModelClient& client, bool coding);

}  // namespace velk::router
