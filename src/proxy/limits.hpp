#pragma once
// The rate-limit rows of the window's limit panels: get_rate_limits lists the buckets that matter
// now (OpenRouter's shared free bucket, the first free models of each ready provider and those
// used today, the configured paid model and paid buckets used today); get_limit_catalog lists a
// row for every model the system knows, free and paid, in a fixed order. Each row carries the
// limits in force, the built-in defaults, whether the user set their own, and the usage now.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/client.hpp"
#include "llm_client/rate_ledger.hpp"

namespace velk::proxy {

struct RateRow {
  std::string key;
  std::uint8_t tier = 2;
  std::string provider;
  std::string model;
  llm_client::RateLimit limit;
  llm_client::RateLimit default_limit;
  bool custom = false;
  llm_client::LimitUsage usage;
};

nlohmann::ordered_json rate_row_to_json(const RateRow& row);
nlohmann::ordered_json rate_rows_json(const std::vector<RateRow>& rows);

// The buckets in use (`now_ms`: the one instant every snapshot of the call uses).
std::vector<RateRow> rate_limit_rows(const llm_client::ModelClient& client, std::int64_t now_ms);
// Every known model's bucket.
std::vector<RateRow> limit_catalog(const llm_client::ModelClient& client, std::int64_t now_ms);

// Display order of models: higher first (the model's strength, previews and experiments lower).
std::int64_t model_rank(std::string_view id);
// A provider's free models from a copied catalogue (its built-in list when the catalogue has
// none), by model_rank, highest first, equal ranks in their order.
std::vector<llm_client::FreeModel> provider_models_sorted(
    const std::map<std::string, llm_client::ProviderModels>& catalogue, std::string_view provider);

}  // namespace velk::proxy
