#pragma once
// Read-only views of the model client for the window and the local API: the client status
// (get_llm_status, also /health), the free models with their cool-downs (list_free_models, also
// /v1/models), the paid models of a provider (list_paid_models), one model's card
// (get_model_card), and the shortened form of an API key.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/client.hpp"

namespace velk::proxy {

// An API key as the window may show it: the settings' masking rule (a key under 8 characters
// shows no character of it, a longer one only its last four); "" for no key.
std::string mask_key(std::string_view key);

// The client status object (keys in ascending order).
nlohmann::json llm_status(const llm_client::ModelClient& client);

// proxy::free_models with each model's running cool-down stamped on it.
std::vector<llm_client::FreeModel> free_model_list(const llm_client::ModelClient& client);

// The JSON forms of the lists, keys in declared order; a non-finite price is null.
nlohmann::ordered_json free_model_to_json(const llm_client::FreeModel& model);
nlohmann::ordered_json paid_model_to_json(const llm_client::PaidModel& model);
nlohmann::ordered_json free_models_json(const std::vector<llm_client::FreeModel>& models);
nlohmann::ordered_json paid_models_json(const std::vector<llm_client::PaidModel>& models);

struct ModelCard {
  std::string id;
  std::string name;
  std::string provider;
  std::uint64_t context_length = 0;
  bool vision = false;
  bool tools = false;
  double price_in = 0.0;
  double price_out = 0.0;
  bool free = false;
  bool trains = false;
  std::optional<double> tokens_per_sec;
};
ModelCard model_card(const llm_client::ModelClient& client, std::string_view id);
nlohmann::ordered_json model_card_to_json(const ModelCard& card);

// Whether a model takes images: the catalogue's entry, the local server's capabilities for a
// local model, else the model's name.
bool model_takes_images(const llm_client::ModelClient& client, std::string_view id);
// Whether a model may get native tool calls now (the switch and what the client learned).
bool model_takes_tools(std::string_view id);

}  // namespace velk::proxy
