#include "core/apply_settings.hpp"

#include "confine/confine.hpp"
#include "core/app_state.hpp"
#include "core/client_config.hpp"
#include "core/host_paths.hpp"
#include "core/new_app_state.hpp"
#include "core/process_values.hpp"
#include "desktop/health.hpp"
#include "desktop/keep_awake.hpp"
#include "key_capture/key_capture.hpp"
#include "core/routing_wiring.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/texts.hpp"
#include "route_store/route_memory.hpp"
#include "i18n/i18n.hpp"
#include "memory/vault.hpp"
#include "netguard/netguard.hpp"
#include "ollama/status.hpp"
#include "projects/store.hpp"
#include "reports/crash_report.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/tasks.hpp"
#include "util/workspace.hpp"
#include "vault/vault.hpp"

namespace velk::core {
namespace {

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

void apply_settings(AppState& state, const settings::AppSettings& s) {
  // Display language: stored on every application so a change reaches every later text.
  i18n::set_current_language(i18n::resolve_setting(s.language));
  // The model client's and the router's texts (the menu's automatic entries, route reasons,
  // errors) follow the same setting.
  llm_client::set_ui_language(s.language);
  set_notifications_enabled(s.notifications);
  // The emergency-stop shortcuts (the model key source comes with its subsystem).
  key_capture::restart_hotkey(s.stop_shortcuts);

  // Whether the hosted plan supplies the model keys, and the switch of route learning.
  const bool plan = ai_key_source(s) == "velk";
  llm_client::hosted::set_plan_active(plan);
  route_memory::set_learning(s.learning);
  // The model client works from its own copy of the settings.
  {
    auto& config = state.llm.client.state().config;
    std::unique_lock lock(config.mutex);
    apply_client_config(config.value, s);
  }
  // The local model server's status, read for its side effect: the local-ready flag follows the
  // new switch, address and model.
  (void)ollama::status(state.local_models.models);
  // A plan that starts, ends or changes while in use changes which models are on offer and
  // through which addresses: both catalogues are fetched again, past their hour's cache, after the
  // client has the record. A change of a plan that is not in use changes no list.
  if (swap_plan_in_force(plan ? velk_ai::plan_snapshot() : std::nullopt)) {
    llm_client::ModelClient client = state.llm.client;
    util::spawn_task("model-catalogues", [client](std::stop_token) {
      proxy::openrouter_models(client, true);
      proxy::free_provider_catalogue(client, true);
    });
  }
  set_crash_reports_enabled(s.crash_reports);
  // A panic recorded by an earlier run goes out once the user allows crash reports (once per run).
  if (s.crash_reports) util::spawn_task("crash-report", [](std::stop_token) { reports::process_reporter().send_pending_panic(); });
  // `trust_prompt_projects` has nothing to mirror: what a project folder brings waits for the
  // user's own word whatever it says (code/mod/trust.cpp).
  // Each swap's previous value decides whether this application acts on a change; the workers
  // that act (keep-awake, network guard, confinement) come with the sandbox subsystem.
  if (swap_keep_awake(s.keep_awake) != s.keep_awake) desktop::wake_keep_awake_worker();
  // A changed `allow_lan` (not the first value) applies the guard's rules again at once.
  const TriState lan_before = swap_lan_state(s.allow_lan);
  netguard::set_allow_lan(s.allow_lan);
  if (lan_before != TriState::unset && (lan_before == TriState::on) != s.allow_lan) {
    util::spawn_task("network-guard", [](std::stop_token) { netguard::apply_guard(); });
  }
  swap_confinement_state(s.confine_apps);
  // A changed confinement switch (not the first value) refreshes the sandbox's wrappers.
  confine::apply_setting(state.sandbox, s.confine_apps);

  {
    std::unique_lock lock(state.export_guard.shared->lock);
    state.export_guard.shared->auto_approve = s.auto_approve_files || s.autonomy == "free";
    state.export_guard.shared->blocked = s.file_blacklist;
  }

  // Host workspace folder: a folder that fails its check leaves the default in force.
  if (!s.workspace_path.empty()) {
    if (auto folder = check_workspace_folder(s.workspace_path)) {
      util::set_workspace_override(*folder);
    } else {
      util::log("WORKSPACE", folder.error() + " \xE2\x80\x93 nutze den Standardordner");
      util::set_workspace_override(std::nullopt);
    }
  } else {
    util::set_workspace_override(std::nullopt);
  }

  // The desktop's switches, stream mode and size ("auto" keeps the current size).
  state.desktop.shared->gpu.store(s.desktop_gpu);
  desktop::set_stream_mode(state.desktop, s.desktop_stream);
  {
    std::pair<std::int32_t, std::int32_t> size;
    {
      std::shared_lock lock(state.desktop.shared->size_lock);
      size = {state.desktop.shared->width, state.desktop.shared->height};
    }
    if (s.desktop_resolution != "auto") {
      size = desktop::parse_resolution(s.desktop_resolution).value_or(std::pair<std::int32_t, std::int32_t>{1600, 900});
    }
    desktop::fit(state.desktop, size.first, size.second, s.desktop_mascot, state.agent.is_busy());
  }

  check_memory_vault_path(state, s);
}

void check_memory_vault_path(AppState& state, const settings::AppSettings& s) {
  projects::ProjectStore& store = projects::store();
  projects::Project active = store.active();
  std::filesystem::path root = memory::base_vault_folder(s.memory_vault_path);
  std::filesystem::path target = memory::project_vault_folder(active.id, active.vault_path, root);
  std::vector<std::filesystem::path> project_vaults;
  for (const auto& project : store.copy().projects) {
    project_vaults.push_back(memory::project_vault_folder(project.id, project.vault_path, root));
  }
  write_uninstall_paths(util::data_dir(), root, project_vaults);

  if (same_path(state.agent.current_vault_dir().string(), target.string())) return;
  if (auto ready = memory::init_vault(target); !ready) {
    util::logf("MEMORY", "Vault-Pfad ungültig: {}", ready.error());
    return;
  }
  state.agent.set_vault_dir(target);
}

std::expected<settings::AppSettings, std::string> store_local_model(AppState& state, std::string_view model) {
  settings::AppSettings s = vault::read_settings(state.vault);
  s.local_model = trim(model);
  if (!s.local_model.empty()) s.local_enabled = true;
  auto saved = vault::write_settings(state.vault, std::move(s));
  if (!saved) return std::unexpected(saved.error());
  apply_settings(state, *saved);
  return saved;
}

}  // namespace velk::core
