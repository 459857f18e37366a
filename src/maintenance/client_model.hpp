#pragma once
// The upkeep's model access through the program's model client: the routing configuration from
// the client's settings, the routes that can serve, and the call on the chosen route.
#include "llm_client/client.hpp"
#include "maintenance/run.hpp"

namespace velk::maintenance {

RoutingConfig routing_config(const llm_client::ModelConfig& config);
UpkeepModel upkeep_model(llm_client::ModelClient client);

}  // namespace velk::maintenance
