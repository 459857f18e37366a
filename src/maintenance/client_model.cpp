/*
 * Turns the client's settings into the upkeep's routing configuration and wraps the model client
 * in the callbacks of an UpkeepModel. Each callback holds its own copy of the client and asks it
 * for the configuration when called, not when the UpkeepModel is built.
 */
#include "maintenance/client_model.hpp"

#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "router/availability.hpp"
#include "router/candidates.hpp"
#include "router/router.hpp"

namespace velk::maintenance {

RoutingConfig routing_config(const llm_client::ModelConfig& c) {
  RoutingConfig r;
  r.mode = c.routing_mode;
  // Local mode needs local models switched on. The next line runs afterwards and wins: with them
  // enabled and "local" as the sole source, even "auto" becomes "local".
  if (r.mode == "local" && !c.local_enabled) r.mode = "auto";
  if (c.local_enabled && c.model_source.size() == 1 && c.model_source[0] == "local") r.mode = "local";
  r.local_model = std::string(helpers::trim(c.local_model));
  r.paid_model = std::string(helpers::trim(c.paid_model));
  r.free_model = std::string(helpers::trim(c.free_model));
  // Tested after trimming, so a name of blanks also becomes "auto".
  if (r.free_model.empty()) r.free_model = "auto";
  return r;
}

UpkeepModel upkeep_model(llm_client::ModelClient client) {
  UpkeepModel m;
  m.config = [client] { return routing_config(client.config()); };
  m.availability = [client](const RoutingConfig&) {
    router::TierAvailability t = router::availability(client, client.config());
    // Filled by position: local, free, paid must match the field order of Availability.
    return Availability{t.local, t.free, t.paid};
  };
  m.pick_free = [client] { return router::pick_for_bucket_entry(client, "reasoning", {}); };
  m.price_cap = [client](router::RouteDecision& d) { router::paid_price_cap(client, client.config(), d); };
  m.complete = [client](const std::string& prompt, double temperature, std::uint32_t max_tokens,
                        router::RouteDecision& decision) -> std::expected<ModelAnswer, ModelFailure> {
    llm_client::ChatCompletionRequest request;
    request.messages.push_back(llm_client::message_new("user", prompt));
    request.temperature = static_cast<float>(temperature);
    request.max_tokens = max_tokens;
    // The local route (automatic runs and local mode) is asked alone: a failure there never falls
    // back to a remote model with the vault's notes.
    auto done = decision.tier == 1 ? router::complete_with_model(client, request, decision.model, 1)
                                   : router::complete(client, request, decision);
    if (!done) return std::unexpected(ModelFailure{done.error().code, false});
    // An answer without text counts as a failure, so a ModelAnswer always carries some text.
    if (done->text.empty()) return std::unexpected(ModelFailure{"EMPTY_RESPONSE", false});
    // When the reply names no model, the one in the decision is reported.
    return ModelAnswer{done->text, done->model.empty() ? decision.model : done->model};
  };
  return m;
}

}  // namespace velk::maintenance
