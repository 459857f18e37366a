/*
 * Sends one completion down the local, shared-network, paid or free route. complete() checks the
 * private rule first, then fills in request defaults, then picks the route from routing mode,
 * model name and tier; complete_auto() leaves the choice to the router. The router's functions
 * live in the client's shared state, so install_router must run before complete_auto() or a
 * "mesh:" model can succeed; until then they return NO_MODEL_AVAILABLE.
 */
#include "llm_client/complete.hpp"

#include "llm_client/errors.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/free_route.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/task_scope.hpp"

#include <algorithm>

namespace velk::llm_client {

namespace {

std::string trim_copy(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

namespace {

LlmError no_router_error() { return simple_error("NO_MODEL_AVAILABLE", text("no_model_available")); }

// Returns a copy so that the lock is released before a hook runs; a hook may take as long as a
// model call.
RouterHooks hooks(const ModelClient& client) {
  std::shared_lock lock(client.state().router.mutex);
  return client.state().router.value;
}

}  // namespace

LlmError private_no_model_error() { return simple_error("PRIVATE_NO_MODEL", text("private_no_model")); }

std::optional<LlmError> private_route_refusal(const ModelConfig& config, std::uint8_t tier, std::string_view model) {
  if (!task_values().private_task || config.routing_mode == "local") return std::nullopt;
  // Must precede the tier 1 exit: complete() also tests the prefix before tier 1, so a "mesh:"
  // name with tier 1 would otherwise pass as local.
  if (model.starts_with("mesh:")) return private_no_model_error();
  if (tier == 1) return std::nullopt;
  if (tier == 3 && router::private_model_allowed(config, model)) return std::nullopt;
  return private_no_model_error();
}

std::expected<Completion, LlmError> complete(const ModelClient& client, ChatCompletionRequest request,
                                             const std::string& model, std::uint8_t tier) {
  // One snapshot serves the whole call, so the private check and the route choice see the same
  // settings even if set_config runs meanwhile.
  ModelConfig config = client.config();
  if (auto refused = private_route_refusal(config, tier, model)) return std::unexpected(*refused);
  request.stream = false;
  if (!request.temperature) request.temperature = config.temperature;
  // The request's own limit wins over the configured one, and both are capped: 20000 becomes
  // 16384, while an unset limit with the default configuration gives 4096.
  request.max_tokens = std::min<std::uint32_t>(request.max_tokens.value_or(config.max_tokens), 16384);
  // Tiers 2 and 3 land here with the configured local_model; the requested name is not passed on.
  // Tier 1 goes further down, where its name can replace local_model.
  if (config.routing_mode == "local" && tier != 1) return complete_local(client, config, request, std::nullopt);
  if (model.size() >= 5 && model.starts_with("mesh:")) {
    auto h = hooks(client);
    if (!h.mesh_complete) return std::unexpected(no_router_error());
    return h.mesh_complete(client, config, request, model);
  }
  if (tier == 1) {
    // A copy, so the name applies to this call only; a blank name keeps the configured model.
    ModelConfig local = config;
    if (std::string m = trim_copy(model); !m.empty()) local.local_model = m;
    return complete_local(client, local, request, std::nullopt);
  }
  if (tier == 3) return complete_paid(client, router::config_for_model(config, model), request, model);
  // Without a named model the free route chooses; a named one is called directly below.
  if (model.empty() || model == "auto") return complete_free(client, model, "reasoning", config, request);
  if (!any_free_provider_ready(config)) return std::unexpected(simple_error("NO_API_KEY", text("no_free_provider")));
  auto result = call_free_provider(client, config, model, request, 20);
  // Recorded only after success, so a failed call leaves the earlier model in place.
  if (result) client.set_last_free_model(model);
  return result;
}

std::expected<Completion, LlmError> complete_auto(const ModelClient& client, const ChatCompletionRequest& request) {
  auto h = hooks(client);
  if (!h.complete_auto) return std::unexpected(no_router_error());
  return h.complete_auto(client, request);
}

void install_router(const ModelClient& client, RouterHooks router_hooks) {
  // Both hooks are replaced under one lock, so hooks() cannot return a mix of old and new.
  std::unique_lock lock(client.state().router.mutex);
  client.state().router.value = std::move(router_hooks);
}

}  // namespace velk::llm_client
