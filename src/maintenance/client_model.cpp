#include "maintenance/client_model.hpp"

#include "helpers/unicode.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/messages.hpp"

namespace velk::maintenance {

RoutingConfig routing_config(const llm_client::ModelConfig& c) {
  RoutingConfig r;
  r.mode = c.routing_mode;
  if (r.mode == "local" && !c.local_enabled) r.mode = "auto";
  if (c.local_enabled && c.model_source.size() == 1 && c.model_source[0] == "local") r.mode = "local";
  r.local_model = std::string(helpers::trim(c.local_model));
  r.paid_model = std::string(helpers::trim(c.paid_model));
  r.free_model = std::string(helpers::trim(c.free_model));
  if (r.free_model.empty()) r.free_model = "auto";
  return r;
}

UpkeepModel upkeep_model(llm_client::ModelClient client) {
  UpkeepModel m;
  m.config = [client] { return routing_config(client.config()); };
  // Until the router answers for its routes, a route counts as available when it is set up: local
  // AI on with a chosen model, a free provider with a key, a paid model with a key.
  m.availability = [client](const RoutingConfig& r) {
    llm_client::ModelConfig c = client.config();
    Availability a;
    a.local = c.local_enabled && !r.local_model.empty();
    a.free = llm_client::any_free_provider_ready(c);
    a.paid = !r.paid_model.empty() && !llm_client::paid_config_for(c, r.paid_model).paid_api_key.empty();
    return a;
  };
  m.pick_free = [] { return std::optional<std::string>(); };
  m.price_cap = [](router::RouteDecision&) {};
  m.complete = [client](const std::string& prompt, double temperature, std::uint32_t max_tokens,
                        router::RouteDecision& decision) -> std::expected<ModelAnswer, ModelFailure> {
    llm_client::ChatCompletionRequest request;
    request.messages.push_back(llm_client::message_new("user", prompt));
    request.temperature = static_cast<float>(temperature);
    request.max_tokens = max_tokens;
    auto done = llm_client::complete(client, request, decision.model, decision.tier);
    if (!done) return std::unexpected(ModelFailure{done.error().code, false});
    return ModelAnswer{done->text, done->model.empty() ? decision.model : done->model};
  };
  return m;
}

}  // namespace velk::maintenance
