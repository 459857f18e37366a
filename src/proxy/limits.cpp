#include "proxy/limits.hpp"

#include <algorithm>
#include <mutex>

#include "helpers/unicode.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/rate_gate.hpp"

namespace velk::proxy {
namespace {

using llm_client::LimitKey;
using llm_client::LimitUsage;
using llm_client::RateLimit;

struct Entry {
  std::string key;
  std::string provider;
  std::string model;
  std::uint8_t tier = 2;
  RateLimit default_limit;
};

bool listed(const std::vector<RateRow>& rows, std::string_view key) {
  return std::any_of(rows.begin(), rows.end(), [&](const RateRow& r) { return r.key == key; });
}

// The settings' own limits for a key, else the default.
void limits_for(const llm_client::ModelConfig& config, RateRow& row) {
  auto it = config.rate_limits.find(row.key);
  row.custom = it != config.rate_limits.end();
  row.limit = row.custom ? it->second : row.default_limit;
}

// OpenRouter's shared free bucket, with the busiest minute among its models' own buckets.
RateRow openrouter_row(const llm_client::ModelClient& client, const llm_client::ModelConfig& config,
                       std::int64_t now_ms) {
  RateRow row;
  row.key = "openrouter:free";
  row.provider = "openrouter";
  row.model = ":free";
  row.default_limit = router::fetch_key_info(client);
  limits_for(config, row);
  std::lock_guard lock(client.state().limits_mutex);
  auto& ledger = client.state().ledger;
  row.usage = llm_client::bucket_usage(ledger, LimitKey{row.key, RateLimit{0, 0, row.limit.rpd, 0}, false}, now_ms);
  std::vector<std::string> model_keys;
  for (const auto& [key, bucket] : ledger.buckets)
    if (key.starts_with("openrouter:free/")) model_keys.push_back(key);
  for (const auto& key : model_keys) {
    LimitUsage u = llm_client::bucket_usage(ledger, LimitKey{key, RateLimit{row.limit.rpm, row.limit.tpm, 0, 0}, false}, now_ms);
    if (u.minute_requests > row.usage.minute_requests) {
      row.usage.minute_requests = u.minute_requests;
      row.usage.minute_tokens = u.minute_tokens;
    }
  }
  return row;
}

LimitUsage snapshot(const llm_client::ModelClient& client, const LimitKey& key, std::int64_t now_ms) {
  std::lock_guard lock(client.state().limits_mutex);
  return llm_client::bucket_usage(client.state().ledger, key, now_ms);
}

std::string lower(std::string_view s) { return llm_client::lower_unicode(s); }

}  // namespace

nlohmann::ordered_json rate_row_to_json(const RateRow& r) {
  nlohmann::ordered_json j;
  j["key"] = r.key;
  j["tier"] = r.tier;
  j["provider"] = r.provider;
  j["model"] = r.model;
  j["limit"] = llm_client::rate_limit_to_json(r.limit);
  j["default_limit"] = llm_client::rate_limit_to_json(r.default_limit);
  j["custom"] = r.custom;
  j["usage"] = llm_client::limit_usage_to_json(r.usage);
  return j;
}

nlohmann::ordered_json rate_rows_json(const std::vector<RateRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) list.push_back(rate_row_to_json(r));
  return list;
}

std::int64_t model_rank(std::string_view id) { return providers::model_strength(id); }

std::vector<llm_client::FreeModel> provider_models_sorted(
    const std::map<std::string, llm_client::ProviderModels>& catalogue, std::string_view provider) {
  std::vector<llm_client::FreeModel> list;
  if (auto it = catalogue.find(std::string(provider)); it != catalogue.end()) {
    list = it->second.models;
  } else {
    list = providers::default_models(provider);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return model_rank(a.id) > model_rank(b.id); });
  return list;
}

std::vector<RateRow> rate_limit_rows(const llm_client::ModelClient& client, std::int64_t now_ms) {
  const llm_client::ModelConfig config = client.config();
  std::vector<RateRow> rows;
  if (gui::openrouter_usable(config)) rows.push_back(openrouter_row(client, config, now_ms));

  const std::vector<llm_client::FreeModel> free = free_models(client);
  for (std::string_view provider : {"gemini", "cerebras", "mistral", "github"}) {
    if (!llm_client::free_provider_ready(config, provider)) continue;
    std::size_t seen = 0;
    for (const auto& m : free) {
      if (m.provider != provider) continue;
      const std::size_t index = seen++;
      std::vector<LimitKey> keys = router::free_call_windows(client, config, m.id);
      if (keys.empty() || listed(rows, keys.front().key)) continue;
      const LimitKey& key = keys.front();
      LimitUsage usage = snapshot(client, key, now_ms);
      if (index >= 2 && usage.today == 0) continue;
      auto [p, own_id] = providers::split_free_model_id(m.id);
      RateRow row;
      row.key = key.key;
      row.provider = std::string(provider);
      row.model = provider == "mistral" ? std::string() : m.name;
      row.default_limit = router::free_provider_limits(provider, own_id, m.tier);
      row.limit = key.limit;
      row.custom = config.rate_limits.contains(key.key);
      row.usage = usage;
      rows.push_back(std::move(row));
    }
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  auto pair_key = [](const std::pair<std::string, std::string>& p) { return router::model_bucket_key(p.first, p.second); };
  if (config.paid_enabled && !config.paid_model.empty()) pairs.emplace_back(config.paid_provider, config.paid_model);
  {
    static constexpr std::string_view kPaid[] = {"xai", "openai", "gemini", "mistral", "cerebras", "anthropic", "openrouter"};
    std::lock_guard lock(client.state().limits_mutex);
    auto& ledger = client.state().ledger;
    std::vector<std::string> keys;
    for (const auto& [key, bucket] : ledger.buckets) keys.push_back(key);
    for (const auto& key : keys) {
      auto colon = key.find(':');
      if (colon == std::string::npos || key.starts_with("openrouter:free")) continue;
      std::string provider = key.substr(0, colon);
      if (std::find(std::begin(kPaid), std::end(kPaid), provider) == std::end(kPaid)) continue;
      if (listed(rows, key)) continue;
      LimitUsage u = llm_client::bucket_usage(ledger, LimitKey{key, {}, provider == "gemini"}, now_ms);
      if (u.today == 0) continue;
      std::pair<std::string, std::string> candidate{provider, key.substr(colon + 1)};
      if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return pair_key(p) == pair_key(candidate); }))
        continue;
      pairs.push_back(std::move(candidate));
    }
  }
  for (const auto& [provider, model] : pairs) {
    RateRow row;
    row.key = router::model_bucket_key(provider, model);
    row.tier = 3;
    row.provider = provider;
    row.model = model;
    row.default_limit = router::provider_model_limits(provider, model);
    limits_for(config, row);
    row.usage = snapshot(client, LimitKey{row.key, row.limit, provider == "gemini"}, now_ms);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<RateRow> limit_catalog(const llm_client::ModelClient& client, std::int64_t now_ms) {
  openrouter_models(client, false);
  free_provider_catalogue(client, false);
  const llm_client::ModelConfig config = client.config();
  std::map<std::string, llm_client::ProviderModels> providers_copy;
  std::vector<llm_client::PaidModel> openrouter_list;
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    providers_copy = client.state().catalogue.providers;
    openrouter_list = client.state().catalogue.openrouter_paid;
  }

  std::vector<Entry> entries;
  entries.push_back({"openrouter:free", "openrouter", ":free", 2, router::fetch_key_info(client)});
  for (std::string_view provider : {"gemini", "cerebras", "mistral", "github"}) {
    if (provider == "mistral") {
      entries.push_back({"mistral:free", "mistral", "", 2, router::free_provider_limits("mistral", "", "")});
      continue;
    }
    for (const auto& m : provider_models_sorted(providers_copy, provider)) {
      std::string part = m.id;
      const std::string prefix = std::string(provider) + ":";
      if (part.starts_with(prefix)) part.erase(0, prefix.size());
      entries.push_back({std::string(provider) + ":" + lower(part), std::string(provider), part, 2,
                         router::free_provider_limits(provider, part, m.tier)});
    }
  }
  for (std::string_view provider : {"openrouter", "openai", "anthropic", "gemini", "xai", "cerebras", "mistral"}) {
    std::vector<std::string> ids;
    if (provider == "cerebras" || provider == "mistral") {
      for (const auto& m : provider_models_sorted(providers_copy, provider)) ids.push_back(m.name);
    } else {
      std::string prefix = provider == "gemini" ? "google/gemini" : provider == "openai" ? "openai/" : "";
      if (prefix.empty() && provider != "openrouter") prefix = router::provider_model_prefix(provider).value_or("");
      for (const auto& m : openrouter_list)
        if (provider == "openrouter" || helpers::trim(m.id).starts_with(prefix)) ids.push_back(m.id);
      if (provider != "openrouter")
        std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return model_rank(a) > model_rank(b); });
    }
    for (const auto& raw : ids) {
      std::string id(helpers::trim(raw));
      std::string native = id;
      if (provider != "openrouter" && provider != "cerebras") native = router::native_model_id(provider, id);
      entries.push_back({std::string(provider) + ":" + lower(native), std::string(provider), native, 3,
                         provider == "openrouter" || provider == "cerebras" || provider == "mistral"
                             ? RateLimit{}
                             : router::provider_model_limits(provider, id)});
    }
  }

  std::vector<RateRow> rows;
  std::lock_guard lock(client.state().limits_mutex);
  for (auto& e : entries) {
    if (listed(rows, e.key)) continue;
    RateRow row;
    row.key = std::move(e.key);
    row.tier = e.tier;
    row.provider = std::move(e.provider);
    row.model = std::move(e.model);
    row.default_limit = e.default_limit;
    limits_for(config, row);
    row.usage = llm_client::bucket_usage(client.state().ledger, LimitKey{row.key, row.limit, row.provider == "gemini"}, now_ms);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velk::proxy
