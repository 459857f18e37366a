/*
 * Reads and replaces the shared client state one value at a time: getters copy the whole value out
 * under a shared lock, setters swap it under an exclusive one. A caller therefore works on a
 * snapshot that a later set does not change. The same code builds a client from the data folder's
 * saved records and lets a task override the configured effort.
 */
#include "llm_client/client.hpp"

#include "llm_client/task_scope.hpp"
#include "util/paths.hpp"

#include <mutex>

namespace velk::llm_client {

nlohmann::ordered_json failover_to_json(const Failover& f) {
  nlohmann::ordered_json j;
  j["timestamp"] = f.timestamp;
  j["from_model"] = f.from_model;
  j["to_model"] = f.to_model;
  j["reason"] = f.reason;
  return j;
}

ModelConfig ModelClient::config() const {
  std::shared_lock lock(state_->config.mutex);
  return state_->config.value;
}

void ModelClient::set_config(ModelConfig config) {
  std::unique_lock lock(state_->config.mutex);
  state_->config.value = std::move(config);
}

HttpSettings ModelClient::http() const {
  std::shared_lock lock(state_->http.mutex);
  return state_->http.value;
}

void ModelClient::set_http(HttpSettings http) {
  std::unique_lock lock(state_->http.mutex);
  state_->http.value = http;
}

std::string ModelClient::last_free_model() const {
  std::shared_lock lock(state_->last_free_model.mutex);
  return state_->last_free_model.value;
}

// Const because it changes the shared state, not the handle, so complete() can record a model
// through a const ModelClient&.
void ModelClient::set_last_free_model(std::string model) const {
  std::unique_lock lock(state_->last_free_model.mutex);
  state_->last_free_model.value = std::move(model);
}

ModelClient new_limits_state() { return new_limits_state(util::data_dir()); }

ModelClient new_limits_state(const std::filesystem::path& data_dir) {
  // The constructor makes no network request.
  ModelClient client;
  // No spend_mutex or limits_mutex is needed here: the state is new and no other thread has a
  // handle to it yet.
  client.state().spend = load_paid_spend(data_dir / "paid_spend.json");
  client.state().ledger = load_rate_usage(data_dir / "rate_usage.json");
  return client;
}

std::atomic<bool>& native_tools_flag() {
  // Built on first use, so it is ready even for code that runs during static initialisation.
  static std::atomic<bool> flag{true};
  return flag;
}

std::string reasoning_effort(const ModelClient& client) {
  if (const auto& effort = task_values().effort) return *effort;
  return client.config().reasoning_effort;
}

}  // namespace velk::llm_client
