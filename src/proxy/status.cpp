#include "proxy/status.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "helpers/unicode.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/tool_calls.hpp"
#include "vault/vault.hpp"

namespace velk::proxy {
namespace {

using llm_client::FreeModel;
using llm_client::ModelClient;
using llm_client::PaidModel;

nlohmann::ordered_json price_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

std::string mask_key(std::string_view key) { return vault::mask_secret(helpers::trim(key)); }

nlohmann::json llm_status(const ModelClient& client) {
  const llm_client::ModelConfig config = client.config();
  const auto key = llm_client::openrouter_key(config.openrouter_key);
  const std::string last = client.last_free_model();
  const bool local_available = config.local_enabled && client.state().local_available.load();
  const bool paid_available = config.paid_enabled && !config.paid_model.empty() && router::route_api_key(config).has_value();
  const bool free_available = llm_client::any_free_provider_ready(config);

  std::string configured;
  if (config.routing_mode == "local") {
    configured = config.local_model;
  } else if (config.routing_mode == "paid" && paid_available) {
    configured = config.paid_model;
  } else if (free_available) {
    configured = config.free_model;
  } else if (local_available) {
    configured = config.local_model;
  } else {
    configured = config.free_model;
  }

  bool connected;
  if (config.routing_mode == "local") {
    connected = local_available;
  } else if (config.routing_mode == "free") {
    connected = free_available;
  } else if (config.routing_mode == "paid") {
    connected = paid_available || free_available;
  } else {
    connected = free_available || local_available || paid_available;
  }

  nlohmann::json status = nlohmann::json::object();
  status["connected"] = connected;
  status["routing_mode"] = config.routing_mode;
  status["free_available"] = free_available;
  status["local_available"] = local_available;
  status["local_model"] = config.local_model;
  status["paid_available"] = paid_available;
  status["paid_enabled"] = config.paid_enabled;
  status["paid_provider"] = config.paid_provider;
  status["paid_model"] = config.paid_model;
  status["configured_model"] = configured;
  status["active_model"] = last.empty() ? configured : last;
  status["auto_failover"] = config.auto_failover;
  status["key_hint"] = key ? mask_key(key->first) : std::string();
  status["key_source"] = key ? (key->second ? "env" : "settings") : "none";
  status["total_requests"] = client.state().request_counter.load();
  nlohmann::json failovers = nlohmann::json::array();
  {
    std::shared_lock lock(client.state().recent_failovers.mutex);
    const auto& list = client.state().recent_failovers.value;
    const std::size_t n = std::min<std::size_t>(10, list.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = list[list.size() - 1 - i];
      failovers.push_back(
          {{"timestamp", f.timestamp}, {"from_model", f.from_model}, {"to_model", f.to_model}, {"reason", f.reason}});
    }
  }
  status["recent_failovers"] = std::move(failovers);
  return status;
}

std::vector<FreeModel> free_model_list(const ModelClient& client) {
  std::vector<FreeModel> list = free_models(client);
  std::shared_lock lock(client.state().cooldowns.mutex);
  const auto now = llm_client::steady_now();
  const auto& cooldowns = client.state().cooldowns.value;
  for (auto& m : list) {
    auto it = cooldowns.find(m.id);
    if (it == cooldowns.end() || it->second.first <= now) {
      m.cooldown_secs = 0;
      m.cooldown_reason.clear();
      continue;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(it->second.first - now).count();
    m.cooldown_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 1));
    m.cooldown_reason = it->second.second;
  }
  return list;
}

nlohmann::ordered_json free_model_to_json(const FreeModel& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["context_length"] = m.context_length;
  j["vision"] = m.vision;
  j["cooldown_secs"] = m.cooldown_secs;
  j["cooldown_reason"] = m.cooldown_reason;
  j["provider"] = m.provider;
  j["tier"] = m.tier;
  return j;
}

nlohmann::ordered_json paid_model_to_json(const PaidModel& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["context_length"] = m.context_length;
  j["prompt_usd_per_m"] = price_json(m.prompt_usd_per_m);
  j["completion_usd_per_m"] = price_json(m.completion_usd_per_m);
  j["created"] = m.created;
  // Only where the prices are the program's assumption, never the model's own.
  if (m.price_assumed) j["price_assumed"] = true;
  return j;
}

nlohmann::ordered_json free_models_json(const std::vector<FreeModel>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : models) list.push_back(free_model_to_json(m));
  return list;
}

nlohmann::ordered_json paid_models_json(const std::vector<PaidModel>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : models) list.push_back(paid_model_to_json(m));
  return list;
}

bool model_takes_tools(std::string_view id) {
  // The client's own test answers for a call that offers tools; offer an empty set to ask it.
  llm_client::TaskValues values;
  values.tools = llm_client::make_tool_set({});
  llm_client::TaskScope scope(std::move(values));
  return llm_client::supports_native_tools(id).has_value();
}

bool model_takes_images(const ModelClient& client, std::string_view id) {
  if (auto info = model_info(client, id)) return info->vision;
  const llm_client::ModelConfig config = client.config();
  if (!id.empty() && id == config.local_model) {
    for (const auto& cap : llm_client::local_model_capabilities(client, config, std::string(id)))
      if (cap == "vision") return true;
    return false;
  }
  return router::vision_by_name(id);
}

namespace {

bool free_prefixed(std::string_view id) {
  for (std::string_view p : {"gemini:", "cerebras:", "mistral:", "github:"})
    if (id.starts_with(p)) return true;
  return false;
}

}  // namespace

ModelCard model_card(const ModelClient& client, std::string_view raw_id) {
  const std::string id(helpers::trim(raw_id));
  const llm_client::ModelConfig config = client.config();
  ModelCard card;
  card.id = id;
  card.name = id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
  card.tools = model_takes_tools(id);
  if (id.starts_with("mesh:")) {
    card.provider = "poolnet";
    card.name = id.substr(5);
    return card;
  }
  const bool local = (!config.local_model.empty() && id == config.local_model) ||
                     (id.find('/') == std::string::npos && !free_prefixed(id));
  if (local) {
    card.provider = "local";
    card.free = true;
    card.tokens_per_sec = providers::measured_speed(id);
    return card;
  }
  for (const auto& m : free_models(client)) {
    if (m.id != id) continue;
    card.name = m.name;
    card.provider = m.provider;
    card.context_length = m.context_length;
    card.vision = m.vision;
    card.free = true;
    card.trains = m.provider == "mistral" || m.provider == "gemini";
    return card;
  }
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    for (const auto& m : client.state().catalogue.openrouter_paid) {
      if (m.id != id) continue;
      card.name = m.name;
      card.context_length = m.context_length;
      card.price_in = m.prompt_usd_per_m;
      card.price_out = m.completion_usd_per_m;
      break;
    }
  }
  card.provider = config.paid_provider.empty() ? "openrouter" : config.paid_provider;
  card.vision = model_takes_images(client, id);
  return card;
}

nlohmann::ordered_json model_card_to_json(const ModelCard& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["provider"] = c.provider;
  j["context_length"] = c.context_length;
  j["vision"] = c.vision;
  j["tools"] = c.tools;
  j["price_in"] = price_json(c.price_in);
  j["price_out"] = price_json(c.price_out);
  j["free"] = c.free;
  j["trains"] = c.trains;
  j["tokens_per_sec"] = c.tokens_per_sec ? nlohmann::ordered_json(*c.tokens_per_sec) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace velk::proxy
