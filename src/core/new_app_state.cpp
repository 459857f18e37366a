#include "core/new_app_state.hpp"

#include "core/apply_settings.hpp"
#include "core/local_api.hpp"
#include "core/process_values.hpp"
#include "core/routing_wiring.hpp"
#include "memory/vault.hpp"
#include "projects/store.hpp"
#include "sandbox/startup.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "vault/vault.hpp"

namespace velk::core {
AppState::AppState() : AppState(vault::open_vault()) {}

AppState::AppState(vault::Vault v)
    : vault(std::move(v)),
      heartbeats(new_heartbeat_store(util::data_dir() / "heartbeats.json")),
      code_sessions(new_code_session_store(util::data_dir())),
      sandbox(new_sandbox_handle()),
      desktop(new_desktop_manager(desktop_token())),
      llm(new_client_state()),
      export_guard(new_export_guard()),
      agent(new_agent_shared(memory::default_vault_path())),
      local_models(new_local_model_manager(llm)),
      toolsets(new_toolset_manager(sandbox, desktop)),
      upkeep(new_upkeep_state()) {}

std::filesystem::path choose_memory_vault(std::string_view memory_vault_path, std::string_view project_id,
                                          std::string_view project_vault_path) {
  return memory::project_vault_folder(project_id, project_vault_path,
                                      memory::base_vault_folder(memory_vault_path));
}

std::unique_ptr<AppState> new_app_state() {
  // 1-2: the vault and one copy of the settings for the steps below.
  vault::Vault vault = vault::open_vault();
  settings::AppSettings settings = vault::read_settings(vault);

  // 3-5: the project list (the projects module's process-wide store) and the memory vault of
  // the active project.
  projects::Project active = projects::store().active();
  std::filesystem::path memory_vault =
      choose_memory_vault(settings.memory_vault_path, active.id, active.vault_path);
  if (auto ready = memory::init_vault(memory_vault); !ready) {
    util::logf("MEMORY", "Vault-Pfad ungültig: {}", ready.error());
  }

  // 6-7: the parts with their start values, sharing what they share.
  auto state = std::make_unique<AppState>(vault);
  state->agent.set_vault_dir(memory_vault);

  // 9: the model client's own copy of the vault.
  {
    std::unique_lock lock(state->llm.shared->vault_lock);
    state->llm.shared->vault_slot = vault;
  }
  // The router's hooks in the model client and its environment, before the settings apply.
  wire_routing(*state);
  // 10: the settings take effect.
  apply_settings(*state, settings);
  return state;
}

void start_background_tasks(AppState& state) {
  // The memory upkeep tick, the security-update check and the start-up hardening come with
  // their subsystems.
  sandbox::start_sandbox_tasks(state.sandbox, vault::read_settings(state.vault).sandbox_engine);
  start_model_watch(state);
  start_local_api(state);
}

}  // namespace velk::core
