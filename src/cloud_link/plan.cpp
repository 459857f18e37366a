#include "cloud_link/plan.hpp"

#include <cmath>

#include "events/events.hpp"
#include "i18n/i18n.hpp"

namespace velk::cloud_link {
namespace {

std::string text_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

settings::AppSettings read_settings(const CloudLink& link) {
  return link.vault ? vault::read_settings(*link.vault) : settings::AppSettings{};
}

}  // namespace

velk_ai::AiPlan plan_from_status(const nlohmann::json& status, std::string base_url, std::string token) {
  velk_ai::AiPlan p;
  if (auto models = status.find("models"); models != status.end() && models->is_array()) {
    for (const auto& m : *models) {
      if (!m.is_object()) continue;
      auto id = m.find("id");
      if (id == m.end() || !id->is_string()) continue;
      const std::string name = id->get<std::string>();
      if (auto c = m.find("class"); c != m.end() && c->is_string() && c->get<std::string>() == "paid")
        p.paid_ids.push_back(name);
      if (auto c = m.find("code"); c != m.end() && c->is_boolean() && c->get<bool>()) p.code_ids.push_back(name);
      auto chat = m.find("chat");
      if (chat == m.end() || (chat->is_boolean() && chat->get<bool>())) p.chat_ids.push_back(name);
    }
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  p.base_url = std::move(base_url);
  p.token = std::move(token);
  if (auto providers = status.find("providers"); providers != status.end() && providers->is_array())
    for (const auto& v : *providers)
      if (v.is_string()) p.providers.push_back(v.get<std::string>());
  p.paid_default = text_of(status, "paid_default");
  p.code_default = text_of(status, "code_default");
  p.paid_cheap = text_of(status, "paid_cheap");
  p.code_cheap = text_of(status, "code_cheap");
  p.judge_model = text_of(status, "judge_model");
  p.advisor_model = text_of(status, "advisor_model");
  p.team_worker_model = text_of(status, "team_worker_model");
  p.talk_model = text_of(status, "talk_model");
  p.fast_model = text_of(status, "fast_model");
  if (auto t = status.find("tokens_per_usd"); t != status.end() && t->is_number()) {
    const double v = t->get<double>();
    if (std::isfinite(v) && v > 0) p.tokens_per_usd = v;
  }
  if (auto t = status.find("talk_model_set"); t != status.end() && t->is_boolean()) p.talk_model_set = t->get<bool>();
  return p;
}

std::optional<velk_ai::AiPlan> ai_plan_snapshot() { return velk_ai::plan_snapshot(); }

std::string ai_key_source(const settings::AppSettings& s) {
  if (!velk_ai::plan_snapshot()) return "own";
  if (s.ai_source == "own") return "own";
  if (s.ai_source == "velk") return "velk";
  return has_own_keys(s.api_keys) ? "own" : "velk";
}

void refresh_plan(CloudLink& link, std::string_view plan_name) {
  const bool had = velk_ai::plan_snapshot().has_value();
  auto access = url_and_token(link);
  bool changed = false;
  if (plan_name != "ai_pro" || !access) {
    changed = velk_ai::plan_log(std::nullopt);
  } else {
    auto answer = cloud_request(link, "GET", access->base + "/api/ai/status", access->token, std::nullopt,
                                link.timing.plan_request);
    if (!answer) return;
    if (answer->status == 401) {
      changed = velk_ai::plan_log(std::nullopt);
    } else {
      if (answer->status < 200 || answer->status > 299) return;
      auto value = nlohmann::json::parse(answer->body, nullptr, false);
      if (value.is_discarded()) return;
      auto active = value.is_object() ? value.find("active") : value.end();
      if (!value.is_object() || active == value.end() || !active->is_boolean() || !active->get<bool>()) {
        changed = velk_ai::plan_log(std::nullopt);
      } else {
        changed = velk_ai::plan_log(plan_from_status(value, access->base, access->token));
      }
    }
  }
  if (!changed || !link.app.load()) return;
  settings::AppSettings s = read_settings(link);
  const bool hosted_in_effect = s.ai_source == "velk" || (s.ai_source.empty() && !has_own_keys(s.api_keys));
  if (had && !velk_ai::plan_snapshot() && hosted_in_effect) {
    if (s.ai_source == "velk" && link.vault) {
      auto stored = link.vault->update([](settings::AppSettings current) -> std::expected<settings::AppSettings, std::string> {
        if (current.ai_source == "velk") current.ai_source = "own";
        return current;
      });
      if (stored) {
        s = *stored;
      } else {
        s.ai_source = "own";
      }
    }
    if (link.services.notify)
      link.services.notify("VELK AI Pro",
                           std::string(i18n::pick("VELK AI Pro has ended – VELK now works with your own API keys.",
                                                  "VELK AI Pro ist abgelaufen – VELK arbeitet jetzt mit deinen eigenen "
                                                  "API-Schlüsseln.",
                                                  "VELK AI Pro ha terminado: VELK trabaja ahora con tus propias claves API.")));
  }
  // Applying also fetches the model lists anew when the plan in use is another one now.
  if (link.services.apply_settings) link.services.apply_settings(s);
  events::emit("settings-changed", nullptr);
}

nlohmann::json velk_ai_status(CloudLink& link) {
  nlohmann::json value;
  if (auto access = url_and_token(link)) {
    auto answer = cloud_request(link, "GET", access->base + "/api/ai/status", access->token, std::nullopt);
    if (answer) {
      auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
      if (!parsed.is_discarded()) value = std::move(parsed);
    }
  }
  std::string plan = "free";
  if (value.is_object()) {
    if (auto it = value.find("plan"); it != value.end() && it->is_string()) plan = it->get<std::string>();
  }
  refresh_plan(link, plan);
  if (!value.is_object()) return value;
  settings::AppSettings s = read_settings(link);
  value["source"] = ai_key_source(s);
  value["own_keys"] = has_own_keys(s.api_keys);
  auto cached = velk_ai::plan_snapshot();
  const double tokens = cached ? cached->tokens_per_usd : 0.0;
  value["tokens_per_usd"] = std::isfinite(tokens) ? nlohmann::json(tokens) : nlohmann::json();
  return value;
}

}  // namespace velk::cloud_link
