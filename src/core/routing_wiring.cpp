/*
 * Connects the router and the model client to the application state by filling a router
 * environment with callbacks. wire_routing sets the client's hooks first, then adds the settings,
 * notice, local upgrade and mesh callbacks, and installs the finished environment last. Some
 * callbacks hold a plain pointer to the state, which must therefore outlive them; others hold
 * copied handles. Settings are read from the vault at each call, so a callback sees what is stored
 * at that moment.
 */
#include "core/routing_wiring.hpp"

#include "core/apply_settings.hpp"
#include "core/local_model_tasks.hpp"
#include "core/notices.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/hosted_plan.hpp"
#include "mesh/buyer/prices.hpp"
#include "mesh/buyer/purchase.hpp"
#include "mesh/buyer/turn.hpp"
#include "ollama/hardware.hpp"
#include "ollama/recommend.hpp"
#include "ollama/status.hpp"
#include "route_store/model_ratings.hpp"
#include "route_store/model_watch.hpp"
#include "router/catalogue_check.hpp"
#include "router/environment.hpp"
#include "router/router.hpp"
#include "settings/ai_plan.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

#include <algorithm>
#include <functional>
#include <optional>

namespace velk::core {

namespace {

// Copies the current plan field by field into the client's own type, so the client works on a
// snapshot. Without a plan it returns nothing.
std::optional<llm_client::hosted::PlanSnapshot> plan_for_client() {
  auto plan = velk_ai::plan_snapshot();
  if (!plan) return std::nullopt;
  llm_client::hosted::PlanSnapshot s;
  s.base_url = plan->base_url;
  s.providers = plan->providers;
  // An empty token is not passed on; `access_token` then keeps its default.
  if (!plan->token.empty()) s.access_token = plan->token;
  s.judge_model = plan->judge_model;
  s.paid_default = plan->paid_default;
  s.code_default = plan->code_default;
  s.code_cheap = plan->code_cheap;
  s.advisor_model = plan->advisor_model;
  s.tokens_per_usd = plan->tokens_per_usd;
  s.paid_ids = plan->paid_ids;
  s.code_ids = plan->code_ids;
  s.chat_ids = plan->chat_ids;
  // The paid ids come first, then the code and chat ids not yet in the list: paid {a, b}, code {b,
  // c} and chat {a, d} give a, b, c, d. The order of the three lists is kept.
  s.model_ids = plan->paid_ids;
  for (const auto* list : {&plan->code_ids, &plan->chat_ids})
    for (const auto& id : *list)
      if (std::find(s.model_ids.begin(), s.model_ids.end(), id) == s.model_ids.end()) s.model_ids.push_back(id);
  return s;
}

// The catalogue check's way to a newer local model: the library catalogue (refreshed), the
// server's installed models, the choice on this computer's hardware and the upgrade task.
void wire_local_upgrades(router::Environment& env, AppState& state,
                         std::function<void(const std::string&, const std::string&)> notify) {
  const ollama::LocalModels local = state.local_models.models;
  env.library_catalog = [local]() -> std::optional<router::LibraryView> {
    ollama_library::LibraryCatalog catalog = ollama::library_catalog(local, true);
    router::LibraryView view;
    view.live = catalog.source == "live";
    // The tags must be copied before the next line moves the entries out of the catalogue.
    for (const auto& e : catalog.entries) view.tags.push_back(e.tag);
    view.entries = std::move(catalog.entries);
    return view;
  };
  env.local_model_installed = [local](const std::string& model) {
    const ollama::LocalStatus status = ollama::status(local);
    return std::any_of(status.models.begin(), status.models.end(),
                       [&](const ollama::LocalModel& m) { return ollama::same_model(m.name, model); });
  };
  env.local_upgrade_candidate = [local](const std::string& model,
                                        const router::LibraryView& library) -> std::optional<std::string> {
    // The choice is made from the entries the caller passes in, not from a new fetch, so it
    // matches the library view the caller has already seen.
    ollama_library::LibraryCatalog catalog;
    catalog.entries = library.entries;
    auto newer = ollama::newer_model(model, ollama::hardware(local, false), catalog);
    if (!newer) return std::nullopt;
    return newer->tag;
  };
  // The callback and the task it starts keep this plain pointer, so the state must outlive both.
  // Title, tags and hooks are held by value.
  AppState* shared = &state;
  env.start_local_upgrade = [shared, notify](const std::string& tag, const std::string& previous) {
    util::spawn_task("local-upgrade", [shared, notify, tag, previous](std::stop_token stop) {
      UpgradeHooks hooks;
      hooks.record = [](const model_watch::Upgrade& upgrade) { model_watch::record_upgrades({upgrade}); };
      hooks.notify = notify;
      local_upgrade_task(*shared, tag, previous, hooks, stop);
    });
  };
}

// The router's way onto the mesh: the node's state and settings, the cloud's price list and the
// purchase. Without a node (its key unreadable) the mesh stays off and every seam says so.
void wire_mesh_buying(router::Environment& env, AppState& state) {
  std::shared_ptr<mesh::Mesh> node = state.mesh;
  if (!node) return;
  // Each callback holds the shared node and so keeps it alive. A node may exist without running: a
  // null `app()` means it is not running now, so this is asked again at each call.
  env.mesh_running = [node] { return node->buyer.app() != nullptr; };
  env.mesh_enabled = [node] { return mesh::buyer::mesh_enabled(*node); };
  env.mesh_shared_only = [node] { return mesh::buyer::shared_only(*node); };
  env.mesh_priced_models = [node] {
    std::vector<router::SharedModel> out;
    // The values are matched by position, so their order here must follow the order in which
    // SharedModel takes them.
    for (const auto& m : mesh::buyer::priced_models(*node))
      out.push_back({m.id, m.name, m.strength, m.vision, m.code, m.context, m.price_in, m.price_out, m.providers, m.free,
                     m.verified, m.license_note});
    return out;
  };
  env.mesh_content_policy = [node] {
    // While the node is not running there are no settings to ask, and the answer is "restricted".
    auto env_link = node->buyer.app();
    return env_link ? env_link->settings().model_policy : std::string("restricted");
  };
  env.mesh_complete = [node](const std::string& model, const nlohmann::json& messages, const nlohmann::json& params,
                             const std::optional<std::string>& conversation, const router::MeshStream& stream)
      -> std::expected<router::MeshAnswer, std::string> {
    std::vector<nlohmann::json> list;
    // Only an array is unpacked into single messages; other JSON leaves the list empty, and the
    // purchase is still tried with it.
    if (messages.is_array()) list.assign(messages.begin(), messages.end());
    auto bought = mesh::buyer::complete(node, model, list, params, conversation,
                                        mesh::buyer::Streaming{stream.on_text, stream.may_restart});
    if (!bought) return std::unexpected(bought.error());
    return router::MeshAnswer{std::move(bought->text), bought->cost};
  };
  // Removing a code session ends the mesh chats its runs opened under "code:" and its id, while
  // the node runs (the store calls this on a task of its own).
  state.code_sessions.set_chat_end([node](const std::string& key) {
    if (node->buyer.app()) mesh::buyer::end_chat(node, key);
  });
}

}  // namespace

// The tests run in order of weight. Without a plan the answer is "own", even when the setting says
// "velk"; with a plan an explicit choice wins. For other values of `ai_source` one filled key is
// enough for "own". Keys are trimmed first: with a plan, no explicit choice and a single key of
// two spaces, the result is "velk".
std::string ai_key_source(const settings::AppSettings& s) {
  if (!velk_ai::plan_snapshot()) return "own";
  if (s.ai_source == "own") return "own";
  if (s.ai_source == "velk") return "velk";
  const auto& k = s.api_keys;
  for (const std::string* key : {&k.openrouter, &k.openai, &k.anthropic, &k.gemini, &k.xai, &k.cerebras, &k.mistral,
                                 &k.github})
    if (!helpers::trim(*key).empty()) return "own";
  return "velk";
}

void wire_routing(AppState& state) {
  llm_client::hosted::set_plan_source(plan_for_client);
  // One refresh at a time, backing off after failures: every catalogue fetch asks for one.
  proxy::set_ratings_refresher([] { model_ratings::refresh_in_background(); });
  router::install(state.llm.client);
  AppState* shared = &state;
  // The environment is built up locally and handed over whole at the end, so the router is not
  // given a half-filled one.
  router::Environment env;
  env.agent_busy = [shared] { return shared->agent.is_busy(); };
  env.read_model_settings = [shared] {
    settings::AppSettings s = vault::read_settings(shared->vault);
    router::ModelSettings m;
    m.auto_model_updates = s.auto_model_updates;
    m.paid_enabled = s.paid_enabled;
    m.paid_provider = s.paid_provider;
    m.paid_model = s.paid_model;
    m.free_model = s.free_model;
    m.local_enabled = s.local_enabled;
    m.local_model = s.local_model;
    return m;
  };
  // A model that is not given stays as it is: paid "m/a" without a free model changes `paid_model`
  // alone. A failed write returns its error before anything is applied, so the running program
  // does not move ahead of the vault. What gets applied is the record the write returned.
  env.switch_models = [shared](std::optional<std::string> paid,
                               std::optional<std::string> free) -> std::expected<void, std::string> {
    settings::AppSettings s = vault::read_settings(shared->vault);
    if (paid) s.paid_model = *paid;
    if (free) s.free_model = *free;
    auto stored = vault::write_settings(shared->vault, std::move(s));
    if (!stored) return std::unexpected(stored.error());
    apply_settings(*shared, *stored);
    return {};
  };
  // New models and local upgrades are background notices: they follow the user's switch.
  auto notify = [shared](const std::string& title, const std::string& body) { notify_user(*shared, title, body); };
  env.notify = notify;
  wire_local_upgrades(env, state, notify);
  wire_mesh_buying(env, state);
  // This moves `env` away, so each callback has to be set above this line.
  router::set_environment(std::move(env));
}

// The task gets its own copy of the client and no pointer to the state.
void start_model_watch(AppState& state) {
  llm_client::ModelClient client = state.llm.client;
  util::spawn_task("model watch", [client](std::stop_token stop) { gui::model_watch_loop(client, stop); });
}

}  // namespace velk::core
