#include "llm_client/complete.hpp"

#include "llm_client/errors.hpp"
#include "llm_client/texts.hpp"
#include "router/router.hpp"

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

bool any_free_provider_ready(const ModelConfig& config) {
  for (std::string_view p : {"openrouter", "gemini", "cerebras", "mistral", "github"}) {
    if (std::find(config.free_providers_off.begin(), config.free_providers_off.end(), p) !=
        config.free_providers_off.end())
      continue;
    if (router::provider_api_key(config, p)) return true;
  }
  return false;
}

ModelConfig paid_config_for(const ModelConfig& config, std::string_view model) {
  std::vector<std::string> candidates = {config.paid_provider, "openrouter", "openai", "anthropic",
                                         "gemini",             "xai",        "cerebras", "mistral"};
  for (const auto& p : candidates) {
    if (p != "openrouter") {
      auto prefix = router::provider_model_prefix(p);
      if (!prefix || !model.starts_with(*prefix)) continue;
    }
    if (auto key = router::provider_api_key(config, p)) {
      ModelConfig paid = config;
      paid.paid_provider = p;
      paid.paid_api_key = *key;
      paid.paid_enabled = true;
      return paid;
    }
  }
  return config;
}

std::expected<Completion, LlmError> complete_paid(const ModelClient&, const ModelConfig&,
                                                  const ChatCompletionRequest&, const std::string&) {
  return std::unexpected(router::no_model_error());
}

std::expected<Completion, LlmError> complete_free(const ModelClient&, const std::string&, std::string_view,
                                                  const ModelConfig&, const ChatCompletionRequest&) {
  return std::unexpected(router::no_model_error());
}

std::expected<Completion, LlmError> complete(const ModelClient& client, ChatCompletionRequest request,
                                             const std::string& model, std::uint8_t tier) {
  ModelConfig config = client.config();
  request.stream = false;
  if (!request.temperature) request.temperature = config.temperature;
  request.max_tokens = std::min<std::uint32_t>(request.max_tokens.value_or(config.max_tokens), 16384);
  if (config.routing_mode == "local" && tier != 1) return complete_local(client, config, request, std::nullopt);
  if (model.size() >= 5 && model.starts_with("mesh:")) return router::mesh_complete(client, config, request, model);
  if (tier == 1) {
    ModelConfig local = config;
    if (std::string m = trim_copy(model); !m.empty()) local.local_model = m;
    return complete_local(client, local, request, std::nullopt);
  }
  if (tier == 3) return complete_paid(client, paid_config_for(config, model), request, model);
  if (model.empty() || model == "auto") return complete_free(client, model, "reasoning", config, request);
  if (!any_free_provider_ready(config)) return std::unexpected(simple_error("NO_API_KEY", text("no_free_provider")));
  // The single free call on exactly this model belongs to the free route, which answers here
  // that no model is available until it is built.
  return std::unexpected(router::no_model_error());
}

std::expected<Completion, LlmError> complete_auto(const ModelClient& client, const ChatCompletionRequest& request) {
  auto decision = router::route_prompt(client, std::nullopt);
  if (!decision) return std::unexpected(decision.error());
  return router::complete(request, *decision, client);
}

}  // namespace velk::llm_client
