/*
 * Refreshes the model catalogues, records which ids are new since the last check, and looks for
 * newer versions of the models in use. The loop waits, decides from the stored time of the last
 * check whether a run is due, and calls the task. The task gathers ids under the catalogue lock,
 * merges them into the stored watch state, then works out upgrades, and finally tells the user.
 * Settings, notices, model switches and local upgrades go through the router's environment.
 */
#include "router/catalogue_check.hpp"

#include "events/events.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/texts.hpp"
#include "route_store/model_watch.hpp"
#include "route_store/times.hpp"
#include "router/environment.hpp"
#include "util/log.hpp"
#include "helpers/unicode.hpp"

#include <cmath>
#include <map>

namespace velk::gui {

using helpers::join;

namespace {

// Uses the same clock as the due check in the loop, so stored times and the comparison agree.
std::string now_text() {
  return route_store::rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(llm_client::now_unix_ms())));
}

}  // namespace

// Strips the free suffix first, then everything up to the last slash, then at most one provider
// prefix: "google/gemma-3:free" becomes "gemma-3", and "gemini:gemini-2.5-flash" becomes
// "gemini-2.5-flash".
std::string display_model_name(std::string_view model) {
  std::string s(model);
  while (s.ends_with(":free")) s.resize(s.size() - 5);
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  for (std::string_view p : {"gemini:", "cerebras:", "mistral:", "github:"}) {
    if (s.starts_with(p)) {
      s.erase(0, p.size());
      break;
    }
  }
  return s;
}

// Finds the highest version in the current model's family, or nothing if the name yields no family
// or version. Candidates carry a price that matters only with price_rule.
std::optional<std::string> upgrade_target(std::string_view current,
                                          const std::vector<std::pair<std::string, double>>& candidates,
                                          bool price_rule) {
  auto key = providers::model_family_key(current);
  if (!key) return std::nullopt;
  auto version = providers::model_version(providers::model_base_name(current));
  if (!version) return std::nullopt;
  const std::pair<std::string, double>* best = nullptr;
  double best_version = 0;
  for (const auto& c : candidates) {
    if (providers::is_preview_model(c.first)) continue;
    auto k = providers::model_family_key(c.first);
    if (!k || *k != *key) continue;
    auto v = providers::model_version(providers::model_base_name(c.first));
    // The version must be strictly higher; the small margin keeps rounding in the parsed number
    // from passing as an upgrade.
    if (!v || !(v->value > version->value + 1e-9)) continue;
    // At equal versions the shorter id wins, and at equal length the later one in the list.
    if (!best || v->value > best_version || (v->value == best_version && c.first.size() <= best->first.size())) {
      best = &c;
      best_version = v->value;
    }
  }
  if (!best) return std::nullopt;
  if (price_rule) {
    for (const auto& c : candidates) {
      if (c.first != current) continue;
      // The best version may cost at most twice the current price: from 4.0, 8.0 is accepted and
      // 8.1 is not. A refusal ends the search without trying the next-best version. If the current
      // model is unlisted or its price is 0, there is nothing to compare with and the upgrade
      // stands.
      if (c.second > 0 && best->second > 2 * c.second) return std::nullopt;
      break;
    }
  }
  return best->first;
}

void model_catalog_task(const llm_client::ModelClient& client, bool silent) {
  const router::Environment& env = router::environment();
  proxy::openrouter_models(client, true);
  proxy::free_provider_catalogue(client, true);
  std::optional<router::LibraryView> library = env.library_catalog();
  llm_client::ModelConfig config = client.config();

  // Holds only lists that were really obtained. A provider that is not live gets no key, so its
  // known ids stay as they are; storing an empty list would make its whole catalogue look new next
  // time.
  std::map<std::string, std::vector<std::string>> fresh;
  {
    // Ids are copied out here so that the lock is not held during the state update and the later
    // calls.
    std::lock_guard lock(client.state().catalogue_mutex);
    const auto& cat = client.state().catalogue;
    if (cat.loaded) {
      auto& free = fresh["openrouter"];
      for (const auto& m : cat.openrouter_free) free.push_back(m.id);
      auto& paid = fresh["openrouter-paid"];
      for (const auto& m : cat.openrouter_paid) paid.push_back(m.id);
    }
    for (const auto& [name, pm] : cat.providers) {
      if (!pm.live) continue;
      auto& ids = fresh[name];
      for (const auto& m : pm.models) ids.push_back(m.name);
    }
  }
  if (library && library->live) fresh["ollama"] = library->tags;

  std::string check_time = now_text();
  std::vector<model_watch::FoundModel> found_now;
  model_watch::update([&](model_watch::WatchState& state) {
    for (const auto& [key, ids] : fresh) {
      auto known = state.known.find(key);
      // A null pointer tells new_ids that this key has no stored list, which differs from a stored
      // but empty one.
      auto added = model_watch::new_ids(known == state.known.end() ? nullptr : &known->second, ids);
      // Free and paid lists are compared under separate keys but reported under one provider:
      // "openrouter-paid" becomes "openrouter".
      std::string provider = key.ends_with("-paid") ? key.substr(0, key.size() - 5) : key;
      for (auto& id : added) found_now.push_back({provider, std::move(id), check_time});
      state.known[key] = ids;
    }
    state.last_check = check_time;
    // New finds go in front, so cutting the list to kKeep drops the oldest entries.
    std::vector<model_watch::FoundModel> all = found_now;
    all.insert(all.end(), state.found.begin(), state.found.end());
    if (all.size() > model_watch::kKeep) all.resize(model_watch::kKeep);
    state.found = std::move(all);
  });
  if (!found_now.empty()) {
    std::vector<std::string> ids;
    for (const auto& f : found_now) ids.push_back(f.id);
    util::logf("MODELS", "{} neue Modelle: {}", found_now.size(), join(ids, ", "));
  }

  router::ModelSettings settings = env.read_model_settings();
  std::optional<std::string> paid_target, free_target, local_target;
  if (config.paid_enabled && !config.paid_model.empty()) {
    std::vector<std::pair<std::string, double>> list;
    // The completion price is the one the doubling rule compares.
    for (const auto& m : proxy::paid_model_list(client, config.paid_provider)) list.emplace_back(m.id, m.completion_usd_per_m);
    paid_target = upgrade_target(config.paid_model, list, true);
  }
  // "auto" names no fixed model, so there is no version to compare.
  if (!config.free_model.empty() && config.free_model != "auto") {
    std::vector<std::pair<std::string, double>> list;
    for (const auto& m : proxy::free_models(client)) list.emplace_back(m.id, 0.0);
    free_target = upgrade_target(config.free_model, list, false);
  }
  // The check on library has to come before it is dereferenced in the call below.
  if (config.local_enabled && !config.local_model.empty() && library && env.local_model_installed(config.local_model))
    local_target = env.local_upgrade_candidate(config.local_model, *library);

  std::string at = now_text();
  std::vector<model_watch::Upgrade> upgrades;
  if (settings.auto_model_updates) {
    if (paid_target) upgrades.push_back({"paid", settings.paid_model, *paid_target, at});
    if (free_target) upgrades.push_back({"free", settings.free_model, *free_target, at});
    if (!upgrades.empty()) {
      if (auto switched = env.switch_models(paid_target, free_target); !switched)
        util::logf("MODELS", "{}", switched.error());
    }
  }
  std::vector<std::string> lines;
  for (const auto& u : upgrades)
    lines.push_back(llm_client::textf("model_upgraded", {display_model_name(u.to), display_model_name(u.from)}));
  if (!found_now.empty()) {
    std::vector<std::string> names;
    // Six names at most, with the ellipsis from the seventh on: 6 finds show 6 names, 9 show 6 and
    // "…".
    for (std::size_t i = 0; i < found_now.size() && i < 6; ++i) names.push_back(display_model_name(found_now[i].id));
    if (found_now.size() >= 7) names.push_back("…");
    lines.push_back(llm_client::textf("models_new_body", {join(names, ", ")}));
  }
  model_watch::record_upgrades(upgrades);
  events::emit("llm-event", nlohmann::json{{"kind", "models"}});
  // A silent run still updates the stored state and emits the event; only the notice is left out.
  if (!lines.empty() && !silent) env.notify(llm_client::text("models_new_title"), join(lines, "\n"));
  if (local_target && settings.auto_model_updates) env.start_local_upgrade(*local_target, settings.local_model);
}

void model_watch_loop(const llm_client::ModelClient& client, std::stop_token stop, WatchLoopOptions options) {
  llm_client::sleep_for(options.first_delay, stop);
  while (!stop.stop_requested()) {
    const router::Environment& env = router::environment();
    if (env.read_model_settings().auto_model_updates) {
      model_watch::WatchState state = model_watch::load();
      // Stays true when the stored time cannot be parsed, so a first run without a last check is
      // due at once.
      bool due = true;
      if (auto last = route_store::parse_rfc3339(state.last_check)) {
        std::int64_t now = llm_client::now_unix_ms() / 1000;
        // 604,800 seconds are seven days.
        due = now - last->unix_secs >= 604'800;
      }
      // A busy agent only postpones the check: the stored time is unchanged, so it is still due
      // after the next period.
      if (due && !env.agent_busy()) model_catalog_task(client, false);
    }
    llm_client::sleep_for(options.period, stop);
  }
}

}  // namespace velk::gui
