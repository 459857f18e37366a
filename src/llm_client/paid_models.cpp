// The paid models of one provider. OpenRouter's list holds most of them; when it has none of the
// provider's (no catalogue: offline, or OpenRouter out of reach) a user with a key to the provider
// still gets its models: the provider's own list, read with that key, else a built-in list.
#include "llm_client/catalogue.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/task_scope.hpp"
#include "net/http_client.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>

namespace velk::proxy {
namespace {

// A list read from the provider stands an hour; after a failed read the built-in list stands a
// minute, so a provider that comes back is soon asked again without every call waiting on it.
constexpr auto kOwnFresh = std::chrono::seconds(3600);
constexpr auto kOwnRetry = std::chrono::seconds(60);

struct BuiltinPaid {
  std::string_view id;
  std::uint64_t context;
  double prompt_usd_per_m;
  double completion_usd_per_m;
};
// The providers' current models with their list prices, newest first within a provider.
constexpr std::array kBuiltinPaid = {
    BuiltinPaid{"openai/gpt-4.1", 1'047'576, 2.0, 8.0},
    BuiltinPaid{"openai/gpt-4.1-mini", 1'047'576, 0.4, 1.6},
    BuiltinPaid{"openai/o4-mini", 200'000, 1.1, 4.4},
    BuiltinPaid{"openai/gpt-4o", 128'000, 2.5, 10.0},
    BuiltinPaid{"openai/gpt-4o-mini", 128'000, 0.15, 0.6},
    BuiltinPaid{"anthropic/claude-sonnet-4-5", 200'000, 3.0, 15.0},
    BuiltinPaid{"anthropic/claude-haiku-4-5", 200'000, 1.0, 5.0},
    BuiltinPaid{"anthropic/claude-opus-4-1", 200'000, 15.0, 75.0},
    BuiltinPaid{"google/gemini-2.5-pro", 1'048'576, 1.25, 10.0},
    BuiltinPaid{"google/gemini-2.5-flash", 1'048'576, 0.3, 2.5},
    BuiltinPaid{"google/gemini-2.5-flash-lite", 1'048'576, 0.1, 0.4},
    BuiltinPaid{"x-ai/grok-4", 256'000, 3.0, 15.0},
    BuiltinPaid{"x-ai/grok-3-mini", 131'072, 0.3, 0.5},
};

const BuiltinPaid* builtin_of(std::string_view id) {
  for (const auto& b : kBuiltinPaid)
    if (b.id == id) return &b;
  return nullptr;
}

std::vector<PaidModel> builtin_paid(std::string_view prefix) {
  std::vector<PaidModel> out;
  for (const auto& b : kBuiltinPaid) {
    if (!b.id.starts_with(prefix)) continue;
    PaidModel m;
    m.id = std::string(b.id);
    m.name = m.id;
    m.context_length = b.context;
    m.prompt_usd_per_m = b.prompt_usd_per_m;
    m.completion_usd_per_m = b.completion_usd_per_m;
    out.push_back(std::move(m));
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::uint64_t number_of(const nlohmann::json& item, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = item.find(k);
    if (it == item.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

}  // namespace

std::vector<PaidModel> read_own_paid_models(std::string_view provider, std::string_view body) {
  std::vector<PaidModel> out;
  const auto prefix = router::provider_model_prefix(provider);
  if (!prefix || !json::within_depth(body)) return out;
  auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) return out;
  const nlohmann::json* items = nullptr;
  if (answer.is_object()) {
    for (const char* k : {"data", "models"})
      if (auto it = answer.find(k); it != answer.end() && it->is_array()) items = &*it;
  } else if (answer.is_array()) {
    items = &answer;
  }
  if (!items) return out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    std::string native;
    for (const char* k : {"id", "name"})
      if (auto it = item.find(k); native.empty() && it != item.end() && it->is_string()) native = it->get<std::string>();
    if (native.starts_with("models/")) native.erase(0, 7);
    if (native.empty()) continue;
    // Only models that answer in text: the lists also hold embeddings, speech, images and the like.
    const std::string l = llm_client::lower_unicode(native);
    bool other_kind = false;
    for (std::string_view w : {"embed", "moderation", "guard", "rerank", "whisper", "transcri", "tts", "dall-e", "image",
                               "audio", "realtime", "search", "davinci", "babbage", "sora", "computer-use", "veo",
                               "imagen", "aqa", "-live"})
      if (contains(l, w)) other_kind = true;
    if (other_kind || (provider == "gemini" && !contains(l, "gemini"))) continue;
    PaidModel m;
    m.id = *prefix + native;
    if (std::any_of(out.begin(), out.end(), [&](const PaidModel& o) { return o.id == m.id; })) continue;
    m.name = m.id;
    if (auto it = item.find("display_name"); it != item.end() && it->is_string() && !it->get<std::string>().empty())
      m.name = it->get<std::string>();
    const BuiltinPaid* known = builtin_of(m.id);
    m.context_length = number_of(item, {"context_length", "context_window", "max_context_length", "inputTokenLimit"});
    if (m.context_length == 0 && known) m.context_length = known->context;
    const auto defaults = router::default_paid_prices(provider);
    m.prompt_usd_per_m = known ? known->prompt_usd_per_m : defaults.first;
    m.completion_usd_per_m = known ? known->completion_usd_per_m : defaults.second;
    m.created = static_cast<std::int64_t>(number_of(item, {"created"}));
    out.push_back(std::move(m));
  }
  // Newest first, as OpenRouter's list is.
  std::stable_sort(out.begin(), out.end(), [](const PaidModel& a, const PaidModel& b) { return a.created > b.created; });
  return out;
}

std::vector<PaidModel> own_paid_models(const ModelClient& client, std::string_view provider) {
  const auto prefix = router::provider_model_prefix(provider);
  if (!prefix) return {};
  std::string key;
  {
    const auto config = client.config();
    if (auto it = config.api_keys.find(std::string(provider)); it != config.api_keys.end())
      key = std::string(helpers::trim(it->second));
  }
  const std::string name(provider);
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    const auto& own = client.state().catalogue.paid_own;
    if (auto it = own.find(name); it != own.end() && it->second.key == key &&
                                   llm_client::steady_now() - it->second.fetched_at < (it->second.live ? kOwnFresh : kOwnRetry))
      return it->second.models;
  }
  llm_client::OwnPaidModels fresh;
  fresh.key = key;
  const std::string url = providers::own_models_url(provider);
  // The user's key goes only to the provider itself, and only where it cannot be read on the way.
  if (!key.empty() && net::is_private_channel(url)) {
    net::Request req;
    req.url = url;
    req.headers.push_back({"Accept", "application/json"});
    if (provider == "anthropic") {
      req.headers.push_back({"x-api-key", key});
      req.headers.push_back({"anthropic-version", "2023-06-01"});
    } else {
      req.headers.push_back({"Authorization", "Bearer " + key});
    }
    net::Limits limits;
    limits.total = client.http().provider_catalogue;
    limits.connect = std::min(limits.connect, limits.total);
    if (auto res = net::fetch(req, limits, llm_client::task_values().stop); res && res->status >= 200 && res->status <= 299) {
      fresh.models = read_own_paid_models(provider, res->body);
      fresh.live = !fresh.models.empty();
    }
    if (fresh.live) {
      util::logf("LLM", "Katalog: {} bezahlte Modelle von {}", fresh.models.size(), provider);
    } else {
      util::logf("LLM", "Modellliste von {} nicht abrufbar – nutze eingebaute Liste", provider);
    }
  }
  if (!fresh.live) fresh.models = builtin_paid(*prefix == "google/" ? "google/gemini" : *prefix);
  fresh.fetched_at = llm_client::steady_now();
  std::lock_guard lock(client.state().catalogue_mutex);
  auto& slot = client.state().catalogue.paid_own[name];
  slot = fresh;
  return slot.models;
}

std::vector<PaidModel> paid_model_list(const ModelClient& client, std::string_view provider) {
  std::vector<PaidModel> out;
  if (provider == "mistral" || provider == "cerebras") {
    free_provider_catalogue(client, false);
    auto defaults = router::default_paid_prices(provider);
    std::lock_guard lock(client.state().catalogue_mutex);
    const auto& cat = client.state().catalogue;
    auto it = cat.providers.find(std::string(provider));
    if (it == cat.providers.end()) return out;
    for (const auto& m : it->second.models) {
      PaidModel p;
      p.id = m.name;
      p.name = m.name;
      p.context_length = m.context_length;
      auto price = router::lookup_model_price(cat.openrouter_paid, m.name);
      p.prompt_usd_per_m = price ? price->first : defaults.first;
      p.completion_usd_per_m = price ? price->second : defaults.second;
      out.push_back(std::move(p));
    }
    return out;
  }
  openrouter_models(client, false);
  std::optional<std::string> prefix;
  if (provider == "gemini") {
    prefix = "google/gemini";
  } else if (provider == "openai") {
    prefix = "openai/";
  } else {
    prefix = router::provider_model_prefix(provider);
  }
  bool loaded = false;
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    loaded = client.state().catalogue.loaded;
    for (const auto& m : client.state().catalogue.openrouter_paid)
      if (!prefix || m.id.starts_with(*prefix)) out.push_back(m);
  }
  // No OpenRouter list (offline, or OpenRouter out of reach): the provider's own list, so that a
  // key to it still has models to pick.
  if (out.empty() && prefix && !loaded) out = own_paid_models(client, provider);
  return out;
}

}  // namespace velk::proxy
