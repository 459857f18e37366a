#pragma once
// Which tiers can serve right now, and why not in words the user reads.
#include "llm_client/client.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace velk::router {

struct TierAvailability {
  std::string local_model;
  std::string local_reason;
  std::string free_reason;
  std::string paid_reason;
  bool local = false;
  bool free = false;
  bool paid = false;
};

TierAvailability availability(const llm_client::ModelClient& client, const llm_client::ModelConfig& config);
// The body of `get_tier_availability`.
TierAvailability tier_availability(const llm_client::ModelClient& client);
nlohmann::ordered_json availability_to_json(const TierAvailability& availability);
// Empties the cached answer of the local server.
void forget_local_status();
// The reason of a tier the user left out under "Which models".
std::string which_models_text();

}  // namespace velk::router
