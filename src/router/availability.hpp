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

// How the local tier is looked at when the cached status of the local model server is older than
// its limit: `wait` asks the server and waits for it (a route about to be taken); `known` answers
// from the last status and asks the server beside the call (the window's menus, which the answer
// updates through "llm-event" {"kind": "model_lists"} when it differs).
enum class LocalCheck { wait, known };

TierAvailability availability(const llm_client::ModelClient& client, const llm_client::ModelConfig& config,
                              LocalCheck local_check = LocalCheck::wait);
// The body of `get_tier_availability` (with `known`).
TierAvailability tier_availability(const llm_client::ModelClient& client, LocalCheck local_check = LocalCheck::wait);
nlohmann::ordered_json availability_to_json(const TierAvailability& availability);
// Empties the cached answer of the local server.
void forget_local_status();
// The reason of a tier the user left out under "Which models".
std::string which_models_text();

}  // namespace velk::router
