#pragma once
// The model catalogues: OpenRouter's model list (free models by priority, paid models with their
// prices) and the free providers' model lists (Gemini, Cerebras, Mistral, GitHub Models), each
// kept for an hour and falling back to the model watch's known ids or a built-in list; and the
// lookups over them (free models on offer, one model's record, context length, task cost).
#include "llm_client/client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::proxy {

using llm_client::FreeModel;
using llm_client::ModelClient;
using llm_client::PaidModel;
using llm_client::ProviderModels;

// Started (and not awaited) every time OpenRouter's list is fetched anew: the model ratings
// refresh. The application installs it; without one nothing is started.
void set_ratings_refresher(std::function<void()> refresher);

// Without `refresh` neither waits for a fetch: a list that is missing or stale starts one in the
// background (one per catalogue at a time; OpenRouter's backing off after failures) and the call
// goes on at once with what is cached, or the model watch's known ids, or the built-in list. With
// `refresh` (the user's or the model watch's forced refresh) the fetch runs now and is awaited.
void openrouter_models(const ModelClient& client, bool refresh);
void free_provider_catalogue(const ModelClient& client, bool refresh);
// Waits until no catalogue fetch of the client runs; false when `limit` passed first.
bool wait_for_catalogues(const ModelClient& client, std::chrono::milliseconds limit);
ProviderModels fetch_provider_models(const ModelClient& client, std::string_view provider, const std::string& key);

struct OpenRouterLists {
  std::vector<FreeModel> free;
  std::vector<PaidModel> paid;
};
// OpenRouter's answer into the two lists (sorted); none when it has no "data" array. Reports to
// the native tool memory which models take tools.
std::optional<OpenRouterLists> parse_openrouter_models(const nlohmann::json& answer);
// The same from the answer's text; none for text that is no JSON or nests past the JSON layer's
// limit (the answer is walked and copied).
std::optional<OpenRouterLists> read_openrouter_models(std::string_view body);
FreeModel openrouter_free_model(std::string id);
std::int64_t free_model_priority(const FreeModel& model);

// The free models on offer now: OpenRouter's, then gemini, cerebras, mistral, github; only ready
// providers, filtered by the hosted plan and the content policy.
std::vector<FreeModel> free_models(const ModelClient& client);
std::optional<FreeModel> model_info(const ModelClient& client, std::string_view id);
std::optional<std::uint64_t> find_catalogue_model(const ModelClient& client, std::string_view id);
std::optional<double> estimate_task_cost(const ModelClient& client, std::string_view model, std::string_view cls);
double task_cost_usd(std::string_view cls, double prompt_price, double completion_price);
// The window's refresh of the model lists: OpenRouter's list, and with a provider that provider's
// own list (the free catalogue of mistral and cerebras), read anew now, behind the call: without
// the back-off of earlier failures, one read in flight per list and key (one already running
// stands for it); "llm-event" {"kind": "model_lists"} tells the window when a list changed.
// Never waits.
void refresh_model_lists(const ModelClient& client, std::optional<std::string_view> provider);
// The paid models of a provider: OpenRouter's models of it, and for a user with a key to the
// provider its own list (own_paid_models) merged in, a model both name once. Without a key the
// provider's list stands in only while OpenRouter's has none of its models. Never waits for a
// fetch; `refresh` (the user's) starts the reads of refresh_model_lists first.
std::vector<PaidModel> paid_model_list(const ModelClient& client, std::string_view provider, bool refresh = false);
// A paid provider's own model list as known now: read with the user's key (kept an hour, read
// again behind the call when older, one read per provider and key at a time, backing off after
// failures unless `refresh`; "llm-event" {"kind": "model_lists"} tells the window when it
// changed), else the built-in list; empty when the provider refused the key, or for a provider
// without a model-id prefix.
std::vector<PaidModel> own_paid_models(const ModelClient& client, std::string_view provider, bool refresh = false);
// Starts the read of own_paid_models with `refresh`.
void refresh_own_paid_models(const ModelClient& client, std::string_view provider);
// A provider's answer to its model list ({"data": [...]}, {"models": [...]} or an array) as paid
// models with the provider's id prefix, text models only, newest first.
std::vector<PaidModel> read_own_paid_models(std::string_view provider, std::string_view body);

// Whether a free model stays in the list while the hosted plan supplies the keys.
bool plan_model_filter(const FreeModel& model);

}  // namespace velk::proxy

namespace velk::providers {

std::vector<llm_client::FreeModel> parse_model_list(std::string_view provider, const nlohmann::json& answer);
// The same from a provider's answer text; none for text that is no JSON or nests too deep.
std::optional<std::vector<llm_client::FreeModel>> read_model_list(std::string_view provider, std::string_view body);
std::vector<llm_client::FreeModel> default_models(std::string_view provider);
std::vector<llm_client::FreeModel> models_from_ids(std::string_view provider, const std::vector<std::string>& ids);
llm_client::FreeModel free_model_record(std::string_view provider, std::string_view id, std::uint64_t context_length,
                                        bool vision, std::string tier);
bool guess_vision(std::string_view provider, std::string_view id);

}  // namespace velk::providers

namespace velk::llm_client {

bool free_provider_ready(const ModelConfig& config, std::string_view provider);
bool any_free_provider_ready(const ModelConfig& config);

}  // namespace velk::llm_client

namespace velk::gui {

// Whether OpenRouter can be used at all: the hosted plan covers it, or an OpenRouter key exists.
bool openrouter_usable(const llm_client::ModelConfig& config);

}  // namespace velk::gui
