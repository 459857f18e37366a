#pragma once
// The model client's shared state: its copy of the settings, the caches kept between calls and
// the HTTP settings every provider request uses. Copying a ModelClient copies handles; all copies
// see the same state. Each part has its own lock; no lock is held across a network request.
#include "llm_client/paid_spend.hpp"
#include "llm_client/rate_ledger.hpp"
#include "llm_client/records.hpp"
#include "util/fetch_guard.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::llm_client {

// The client's own copy of the model settings; core::apply_client_config keeps it in line with
// the stored settings, every model call reads it. Defaults are the settings' defaults.
struct ModelConfig {
  std::string routing_mode = "auto";
  std::vector<std::string> model_source;  // empty = every source ("all")
  bool local_enabled = true;
  std::uint32_t local_unload_min = 5;
  std::string openrouter_key;  // trimmed; never logged
  std::string free_model = "auto";
  float temperature = 0.3f;
  std::uint32_t max_tokens = 4096;
  bool auto_failover = true;
  bool auto_model = true;
  std::string ollama_base_url = "http://localhost:11434";
  std::string local_model;
  bool paid_enabled = false;
  std::string paid_provider = "openrouter";
  std::string paid_model;
  std::map<std::string, std::string> provider_keys;  // provider name -> trimmed key; no entry = no key
  std::vector<std::string> free_providers_off;
  std::string paid_key;  // the key a paid call sends
  double paid_budget_usd = 0.0;
  double paid_daily_budget_usd = 0.0;
  double pricey_usd_per_m = 1.0;
  double pricey_tokens_per_m = 0.0;
  bool openrouter_cheapest = true;
  std::string model_policy = "restricted";
  double openrouter_max_price_factor = 3.0;
  std::vector<std::string> openrouter_ignore;
  std::vector<std::string> openrouter_order;
  bool avoid_training = false;
  std::vector<std::string> private_paid;
  std::string route_bands = "3-7";
  bool route_judge = true;
  std::string reasoning_effort = "medium";
  std::map<std::string, RateLimit> rate_limits;

  // The key table as the router's key lookup reads it (provider_keys plus "openrouter"), and the
  // key of one paid call; core::apply_client_config fills both from the fields above.
  std::map<std::string, std::string> api_keys;  // provider name -> key ("" = not set)
  std::string paid_api_key;
};
using ClientConfig = ModelConfig;

struct FreeModel {
  std::string id;
  std::string name;
  std::string provider;
  std::string tier;
  std::uint64_t context_length = 0;
  bool vision = false;
  std::uint64_t cooldown_secs = 0;
  std::string cooldown_reason;
};

struct PaidModel {
  std::string id;
  std::string name;
  std::uint64_t context_length = 0;
  double prompt_usd_per_m = 0.0;
  double completion_usd_per_m = 0.0;
  std::int64_t created = 0;
  // The prices are the program's assumption for a model no price list names (what the spend
  // counts with), not the model's own.
  bool price_assumed = false;
};

struct ProviderModels {
  std::string key;
  std::vector<FreeModel> models;
  std::chrono::steady_clock::time_point fetched_at{};
  bool live = false;
};

// A paid provider's own model list, read with the user's key; `live` false: no list was read
// (`rejected`: the provider refused the key).
struct OwnPaidModels {
  std::string key;
  std::vector<PaidModel> models;
  std::chrono::steady_clock::time_point fetched_at{};
  bool live = false;
  bool rejected = false;
};

struct ModelCatalogue {
  std::vector<FreeModel> openrouter_free;
  std::vector<PaidModel> openrouter_paid;
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  bool loaded = false;
  std::map<std::string, ProviderModels> providers;
  std::map<std::string, OwnPaidModels> paid_own;
};

// The client's monotonic clock (llm_client/clock.hpp; tests move it by hand).
std::chrono::steady_clock::time_point steady_now();

// The catalogues' background fetches: one in flight per catalogue (OpenRouter's, each free
// provider's, each paid provider's own list), OpenRouter's and the paid lists backing off after
// failures.
struct CatalogueFetches {
  util::FetchGuard openrouter{"model catalogue", {}, [] { return steady_now(); }};
  std::map<std::string, std::unique_ptr<util::FetchGuard>> providers;  // under the catalogue mutex
  std::map<std::string, std::unique_ptr<util::FetchGuard>> paid_own;   // the same, paid providers' own lists
};

struct Failover {
  std::string timestamp;
  std::string from_model;
  std::string to_model;
  std::string reason;
};
nlohmann::ordered_json failover_to_json(const Failover& failover);

// Time limits of provider requests; tests shorten them.
struct HttpSettings {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds total{150'000};       // whole unstreamed request
  std::chrono::milliseconds stream_idle{45'000};  // longest gap between two pieces of a streamed answer
  std::chrono::milliseconds show_total{10'000};   // the local server's model information
  // Scale applied to the head limits computed per call (seconds -> this unit); 1000 = real seconds.
  std::chrono::milliseconds head_unit{1'000};
  std::size_t max_body = 64u << 20;        // unstreamed answer body
  std::size_t max_stream_line = 8u << 20;  // one line of a streamed answer
  std::chrono::milliseconds catalogue{20'000};           // OpenRouter's model list
  std::chrono::milliseconds provider_catalogue{15'000};  // a free provider's model list
  // The wait after a failed fetch of OpenRouter's list, doubling with each failure in a row.
  std::chrono::milliseconds catalogue_retry{30'000};
  std::chrono::milliseconds catalogue_retry_most{3'600'000};
  std::chrono::milliseconds key_probe{5'000};            // OpenRouter's key information
};

template <class T>
struct Locked {
  mutable std::shared_mutex mutex;
  T value{};
};

class ModelClient;

// What the router installs in the client: the routed completion behind complete_auto and the
// shared-network completion behind "mesh:" models (the router sits above the client).
struct RouterHooks {
  std::function<std::expected<Completion, LlmError>(const ModelClient&, const ChatCompletionRequest&)> complete_auto;
  std::function<std::expected<Completion, LlmError>(const ModelClient&, const ModelConfig&,
                                                    const ChatCompletionRequest&, const std::string&)>
      mesh_complete;
};

struct ClientState {
  Locked<ModelConfig> config;
  std::atomic<std::uint64_t> request_counter{0};
  Locked<std::vector<Failover>> recent_failovers;
  std::mutex catalogue_mutex;
  ModelCatalogue catalogue;
  CatalogueFetches catalogue_fetches;
  Locked<std::unordered_map<std::string, double>> avg_latency_ms;
  Locked<std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>>> cooldowns;
  Locked<std::set<std::string>> no_vision;
  Locked<std::string> last_free_model;
  std::atomic<bool> local_available{false};
  Locked<std::unordered_map<std::string, std::vector<std::string>>> local_capabilities;
  // (Unix ms of the check, the OpenRouter key is not a free-tier key)
  Locked<std::optional<std::pair<std::int64_t, bool>>> key_tier;
  Locked<HttpSettings> http;
  // The rate-limit counters (the counters lock) and the paid spend record with the amount that
  // paid calls in flight have reserved against the budgets.
  std::mutex limits_mutex;
  RateLedger ledger;
  std::mutex spend_mutex;
  PaidSpend spend;
  double spend_reserved = 0.0;
  Locked<RouterHooks> router;
};

class ModelClient {
 public:
  ModelClient() : state_(std::make_shared<ClientState>()) {}
  ClientState& state() const { return *state_; }

  ModelConfig config() const;
  void set_config(ModelConfig config);
  HttpSettings http() const;
  void set_http(HttpSettings http);
  std::string last_free_model() const;
  void set_last_free_model(std::string model) const;

 private:
  std::shared_ptr<ClientState> state_;
};

// The client with the spend record and the rate-limit counters of the data folder.
ModelClient new_limits_state();
ModelClient new_limits_state(const std::filesystem::path& data_dir);

// Process-wide switch from the setting `native_tools`: while off no model gets native tool calls.
std::atomic<bool>& native_tools_flag();

// The effort word: the task's override, else the configured `reasoning_effort`.
std::string reasoning_effort(const ModelClient& client);

}  // namespace velk::llm_client
