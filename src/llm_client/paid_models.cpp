// The paid models of one provider: OpenRouter's models of it, joined, for a user with a key to the
// provider, by the provider's own list read with that key (else a built-in list). Neither list
// is waited for: each is read behind the call and the menus are told when it changed.
#include "llm_client/catalogue.hpp"

#include "events/events.hpp"
#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/list_read.hpp"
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

// A list read from the provider (or its refusal of the key) stands an hour; a failed read is
// tried again after the catalogues' back-off, which grows with each failure in a row.
constexpr auto kOwnFresh = std::chrono::seconds(3600);

// What is known of a provider's own list: the list read with the key, else the built-in one.
struct OwnList {
  std::vector<PaidModel> models;
  bool live = false;      // read from the provider
  bool rejected = false;  // the provider refused the key: nothing of its own is offered
};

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
    m.price_assumed = known == nullptr;
    m.created = static_cast<std::int64_t>(number_of(item, {"created"}));
    out.push_back(std::move(m));
  }
  // Newest first, as OpenRouter's list is.
  std::stable_sort(out.begin(), out.end(), [](const PaidModel& a, const PaidModel& b) { return a.created > b.created; });
  return out;
}

namespace {

// One read of the provider's own list with the user's key, stored; false when it failed (the
// guard then backs off). A refused key drops the kept list: a model stays only while the key works.
bool fetch_own_paid(const ModelClient& client, const std::string& provider, const std::string& key) {
  llm_client::OwnPaidModels fresh;
  fresh.key = key;
  net::Request req;
  req.url = providers::own_models_url(provider);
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
  bool answered = false;
  if (auto res = llm_client::read_list_once(req, limits, llm_client::task_values().stop)) {
    if (res->status >= 200 && res->status <= 299) {
      fresh.models = read_own_paid_models(provider, res->body);
      fresh.live = !fresh.models.empty();
    }
    fresh.rejected = res->status == 401 || res->status == 403;
    answered = fresh.live || fresh.rejected;
  }
  if (fresh.live) {
    util::logf("LLM", "Katalog: {} bezahlte Modelle von {}", fresh.models.size(), provider);
  } else if (fresh.rejected) {
    util::logf("LLM", "Modellliste von {}: Schlüssel abgelehnt", provider);
  } else {
    util::logf("LLM", "Modellliste von {} nicht abrufbar – nutze die bekannte Liste", provider);
  }
  fresh.fetched_at = llm_client::steady_now();
  bool changed = false;
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    auto& slot = client.state().catalogue.paid_own[provider];
    // A failed read keeps the list it had under the same key, with its old time: still the one
    // shown, and asked for again once the back-off has passed.
    if (answered || slot.key != key) {
      changed = slot.key != key || slot.live != fresh.live || slot.rejected != fresh.rejected ||
                slot.models.size() != fresh.models.size() ||
                !std::equal(slot.models.begin(), slot.models.end(), fresh.models.begin(),
                            [](const PaidModel& a, const PaidModel& b) { return a.id == b.id; });
      slot = std::move(fresh);
    }
  }
  // The menus that show the list read it again.
  if (changed) events::emit("llm-event", nlohmann::json{{"kind", "model_lists"}});
  return answered;
}

util::BackOff own_back_off(const ModelClient& client) {
  const auto http = client.http();
  return util::BackOff{http.catalogue_retry, http.catalogue_retry_most};
}

// What is known of the provider's own list now; a list that is missing or stale is read behind
// the call (one read per provider and key at a time), with `refresh` now, whatever failed before.
// Never waits: a read in flight under the same key stands for a refresh.
OwnList own_list(const ModelClient& client, std::string_view provider, bool refresh) {
  OwnList out;
  const auto prefix = router::provider_model_prefix(provider);
  if (!prefix) return out;
  std::string key;
  {
    const auto config = client.config();
    if (auto it = config.api_keys.find(std::string(provider)); it != config.api_keys.end())
      key = std::string(helpers::trim(it->second));
  }
  const std::string name(provider);
  // The user's key goes only to the provider itself, and only where it cannot be read on the way.
  const bool may_ask = !key.empty() && net::is_private_channel(providers::own_models_url(provider));
  util::FetchGuard* guard = nullptr;
  bool due = false;
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    auto& cat = client.state().catalogue;
    if (auto it = cat.paid_own.find(name); it != cat.paid_own.end() && it->second.key == key && may_ask) {
      out.live = it->second.live;
      out.rejected = it->second.rejected;
      if (out.live) out.models = it->second.models;
      due = refresh || !(out.live || out.rejected) || llm_client::steady_now() - it->second.fetched_at >= kOwnFresh;
    } else {
      due = may_ask;
    }
    if (due) {
      // One guard per provider and key: a new key is read at once, beside an old key's read.
      auto& slot = client.state().catalogue_fetches.paid_own[name + '\n' + key];
      if (!slot) slot = std::make_unique<util::FetchGuard>("paid model list " + name, util::BackOff{},
                                                          [] { return llm_client::steady_now(); });
      guard = slot.get();
    }
  }
  if (guard) {
    guard->set_back_off(own_back_off(client));
    auto work = [client, name, key](std::stop_token stop) {
      llm_client::TaskValues values;
      values.stop = std::move(stop);
      llm_client::TaskScope scope(std::move(values));
      return fetch_own_paid(client, name, key);
    };
    if (refresh) guard->forget_failures();
    guard->start(work);
  }
  if (!out.live && !out.rejected) out.models = builtin_paid(*prefix == "google/" ? "google/gemini" : *prefix);
  return out;
}

// The same model under the provider's spelling and OpenRouter's ("claude-sonnet-4-5" and
// "claude-sonnet-4.5", or with a release date).
bool same_model(const PaidModel& a, const PaidModel& b) {
  if (a.id == b.id) return true;
  const auto slash_a = a.id.find('/'), slash_b = b.id.find('/');
  if (slash_a == std::string::npos || slash_b == std::string::npos) return false;
  return a.id.compare(0, slash_a, b.id, 0, slash_b) == 0 && router::price_key(a.id) == router::price_key(b.id);
}

}  // namespace

std::vector<PaidModel> own_paid_models(const ModelClient& client, std::string_view provider, bool refresh) {
  return own_list(client, provider, refresh).models;
}

void refresh_own_paid_models(const ModelClient& client, std::string_view provider) {
  own_list(client, provider, true);
}

std::vector<PaidModel> paid_model_list(const ModelClient& client, std::string_view provider, bool refresh) {
  // A refresh reads the lists anew behind the call; the answer is what is known now.
  if (refresh) refresh_model_lists(client, provider);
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
      p.price_assumed = !price;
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
  if (!prefix || !router::provider_model_prefix(provider)) return out;
  bool keyed = false;
  {
    const auto config = client.config();
    auto it = config.api_keys.find(std::string(provider));
    keyed = it != config.api_keys.end() && !helpers::trim(it->second).empty();
  }
  // With a key to the provider, its own list joins OpenRouter's: a model either one names stays
  // on offer (while the key works), whichever of the two answered first. Without one, the
  // provider's list stands in only while OpenRouter's has none of its models.
  if (!keyed && (!out.empty() || loaded)) return out;
  const OwnList own = own_list(client, provider, false);
  for (const auto& m : own.models)
    if (std::none_of(out.begin(), out.end(), [&](const PaidModel& o) { return same_model(o, m); })) out.push_back(m);
  return out;
}

}  // namespace velk::proxy
