#include "core/new_app_state.hpp"

#include "code/mod/trust.hpp"
#include "confine/confine.hpp"
#include "core/apply_settings.hpp"
#include "core/local_api.hpp"
#include "core/mesh_wiring.hpp"
#include "mesh/node/tasks.hpp"
#include "core/report_wiring.hpp"
#include "core/process_values.hpp"
#include "desktop/env.hpp"
#include "desktop/keep_awake.hpp"
#include "core/routing_wiring.hpp"
#include "core/update_wiring.hpp"
#include "maintenance/client_model.hpp"
#include "maintenance/tick.hpp"
#include "i18n/i18n.hpp"
#include "i18n/system_error.hpp"
#include "memory/notes.hpp"
#include "memory/vault.hpp"
#include "desktop/scripts.hpp"
#include "provision/config.hpp"
#include "provision/provision.hpp"
#include "qemu/qemu.hpp"
#include "sandbox_resources/resources.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox_channel/channel.hpp"
#include "skills/agent.hpp"
#include "skills/revocations.hpp"
#include "util/tasks.hpp"
#include "projects/store.hpp"
#include "settings/hooks.hpp"
#include "llm_client/catalogue.hpp"
#include "settings/settings.hpp"
#include "toolsets/catalogue.hpp"
#include "toolsets/installer.hpp"
#include "sandbox/startup.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "vault/vault.hpp"
#include "proxy/local_info.hpp"
#include "zorvo/manifest.hpp"

namespace velk::core {
namespace {

// What saves that a kill or a power cut stopped before their rename left behind: removed at
// start from every folder the program's stores replace files in (the data folder's stores, the
// memory vault and its folders). A folder not listed is cleaned by the run's first write into it.
void clean_write_leftovers_at_start(const std::filesystem::path& data_dir, const std::filesystem::path& memory_vault) {
  util::clean_write_leftovers(data_dir);
  for (const char* sub : {"profile", "profile/styles", "chats", "code", "code/sessions", "activity", "skills", "skills/.ratings"})
    util::clean_write_leftovers(data_dir / sub);
  util::clean_write_leftovers(memory_vault);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(memory_vault, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) util::clean_write_leftovers(it->path());
  }
}

}  // namespace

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
      upkeep(new_upkeep_state()),
      cloud(cloud_link::new_link(cloud_link::ConfigFile{util::data_dir(), {}}, cloud_link::timing_from_env(), vault)),
      mesh(open_mesh(vault)) {}

std::filesystem::path choose_memory_vault(std::string_view memory_vault_path, std::string_view project_id,
                                          std::string_view project_vault_path) {
  return memory::project_vault_folder(project_id, project_vault_path,
                                      memory::base_vault_folder(memory_vault_path));
}

std::unique_ptr<AppState> new_app_state() {
  // A file that cannot be saved is told in the user's words, with the file's path.
  i18n::use_write_failure_words();
  // 1-2: the vault and one copy of the settings for the steps below.
  vault::Vault vault = vault::open_vault();
  settings::AppSettings settings = vault::read_settings(vault);
  // The interface language first: a memory vault made now is named in it.
  i18n::set_current_language(i18n::resolve_setting(settings.language));

  // 3-5: the project list (the projects module's process-wide store) and the memory vault of
  // the active project.
  projects::Project active = projects::store().active();
  std::filesystem::path memory_vault =
      choose_memory_vault(settings.memory_vault_path, active.id, active.vault_path);
  clean_write_leftovers_at_start(util::data_dir(), memory_vault);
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
  // The tool-set catalogue decides which stored tool-set ids are kept; a stored selection goes to
  // the installer.
  settings::OutsideChecks checks;
  checks.toolset_known = [](std::string_view id) { return toolsets::find_toolset(id) != nullptr; };
  settings::set_outside_checks(std::move(checks));
  // A saved model key brings its free provider's list behind the call (the list is kept per key).
  settings::set_catalogue_refresh_hook([client = state->llm.client] {
    util::spawn_task("free-catalogue", [client](std::stop_token) { proxy::free_provider_catalogue(client, false); });
  });
  settings::set_toolset_install_hook([installer = state->toolsets.installer](std::vector<std::string> tools) {
    toolsets::start_install(installer, std::move(tools));
  });

  // The desktop's environment reaches every agent command; the keep-awake worker reads the job
  // counter and the mirrored `keep_awake` switch.
  sandbox::set_desktop_seam({[] { return desktop::task_env_prefix(); },
                             [](std::string script) { return desktop::pin_display(script); }});
  desktop::set_keep_awake_worker_deps({[] { return keep_awake_jobs(); }, [] { return keep_awake_enabled(); },
                                       [] { return desktop::read_power(); }, {}});
  // The router's hooks in the model client and its environment, before the settings apply.
  wire_routing(*state);
  bind_crash_report_secrets(*state);
  // 10: the settings take effect.
  apply_settings(*state, settings);
  return state;
}

desktop::AwakeDeps awake_deps(AppState& state) {
  desktop::AwakeDeps awake = desktop::default_awake_deps(state.desktop);
  AgentShared agent = state.agent;
  awake.agent_busy = [agent] { return agent.is_busy(); };
  sandbox::SandboxHandle box = state.sandbox;
  awake.sandbox_working = [box] { return sandbox::is_working(box.progress().phase); };
  if (state.window_shown) awake.window_shown = state.window_shown;
  // A resting virtual machine is powered off; the next command starts it again.
  awake.vm_running = [] { return qemu::vm_process_running(); };
  awake.power_off_vm = [] { qemu::vm_systemctl(); };
  return awake;
}

void start_background_tasks(AppState& state) {
  sandbox::SandboxHandle sandbox = state.sandbox;
  // The network guard and the virtual machine join the runtime before the sandbox first starts; the
  // image overlay installs the desktop's own wrappers.
  provision::install_runtime_parts(vault::read_settings(state.vault).allow_lan);
  sandbox_resources::install_limits();
  {
    provision::Config config = provision::config();
    config.chromium_wrapper = [] { return std::string(desktop::asset("chromium.sh")); };
    config.confine_wrapper = [] { return std::string(desktop::asset("confine.sh")); };
    provision::set_config(std::move(config));
  }
  // Program confinement installs the desktop's wrappers with the setting's switch.
  confine::set_seam({[](bool on) { return desktop::confine_script_text(on); }});
  sandbox::start_sandbox_tasks(state.sandbox, vault::read_settings(state.vault).sandbox_engine, [sandbox] {
    if (auto hardened = provision::harden(); !hardened) util::logf("SANDBOX", "Härtung fehlgeschlagen: {}", hardened.error());
    confine::setup(sandbox);
  });
  // The desktop's keep-awake watcher (every 15 s for the life of the program).
  desktop::start_keep_awake(state.desktop, awake_deps(state));
  AgentShared agent = state.agent;
  // The tool-set installer starts with the stored selection.
  toolsets::start_install(state.toolsets.installer, vault::read_settings(state.vault).sandbox_tools);
  start_model_watch(state);
  start_local_api(state);
  start_update_check(state);
  // The mesh node follows the cloud login: registered while buying or sharing is on.
  if (state.mesh) mesh::start_node_task(state.mesh, mesh_env(state.cloud, state.vault));

  // The memory upkeep tick: an automatic upkeep of the current vault when it is due.
  maintenance::TickHooks tick;
  vault::Vault vault = state.vault;
  tick.agent_busy = [agent] { return agent.is_busy(); };
  tick.upkeep_days = [vault] { return vault::read_settings(vault).memory_upkeep_days; };
  tick.vault_dir = [agent] { return agent.current_vault_dir(); };
  tick.reload_index = [agent] {
    memory::Memory handle = agent.memory();
    memory::list_notes(handle);
  };
  tick.run.upkeep = state.upkeep;
  tick.run.model = maintenance::upkeep_model(state.llm.client);
  util::spawn_task("memory-upkeep-tick", [tick](std::stop_token stop) { maintenance::maintenance_tick(tick, stop); });

  // The daily security update inside the sandbox, as root through the command channel.
  sandbox::SandboxHandle box = state.sandbox;
  maintenance::SecurityHooks security;
  security.agent_busy = [agent] { return agent.is_busy(); };
  security.provisioning_state = [box]() -> std::string {
    switch (box.progress().phase) {
      case sandbox::Phase::ready: return "ready";
      case sandbox::Phase::outdated: return "outdated";
      case sandbox::Phase::not_installed: return "missing";
      case sandbox::Phase::legacy: return "legacy";
      case sandbox::Phase::incomplete: return "incomplete";
      default: return "";  // not determined yet, or work in progress
    }
  };
  security.local_sandbox = [] { return runtime::local_mode(); };
  security.run_root = [](const std::string& script,
                         std::chrono::seconds limit) -> std::expected<maintenance::SandboxRun, std::string> {
    auto out = sandbox_channel::run("root", script, limit);
    if (!out) return std::unexpected(out.error());
    return maintenance::SandboxRun{out->stdout_text, out->code};
  };
  security.last_at = []() -> std::optional<std::int64_t> {
    auto last = sandbox::security_updates();
    return last ? std::optional<std::int64_t>(last->at) : std::nullopt;
  };
  security.store = [](const maintenance::SecurityRecord& r) { sandbox::set_security_updates(r); };
  util::spawn_task("security-update", [security](std::stop_token stop) {
    maintenance::security_update_task(security, maintenance::security_updates(), stop);
  });

  // Skill files reach the sandbox through its upload and command runner.
  skills::set_default_sandbox(skills::SkillSandbox{
      [box](const std::string& folder, const std::string& name,
            const std::string& bytes) { return sandbox::upload_file(box, folder, name, bytes); },
      [box](const std::string& command, int timeout) {
        (void)sandbox::run_command(box, command, static_cast<std::uint64_t>(timeout));
      }});

  // Installed skill packages that the maker revoked since the last start stop being used.
  util::spawn_task("skill-revocations", [](std::stop_token) { skills::apply_revocations(); });

  // The code sessions are read at start (not only when the code view first asks), so a session
  // file that does not read is told in the window whichever view the user opens; the list of
  // trusted folders too, rather than at the first code turn.
  util::spawn_task("code-sessions-load", [store = state.code_sessions](std::stop_token) mutable {
    store.load();
    (void)code::load_trusted(code::trusted_file_path());
  });

  // The creative apps' signed manifest, once per start: a verified answer replaces the cache.
  util::spawn_task("zorv-manifest", [](std::stop_token) { zorvo::fetch_manifest(zorvo::manifest_source()); });

  // What the window shows of the local model server, brought up to date once per start.
  util::spawn_task("local-info", [local = state.local_models.models](std::stop_token) { proxy::refresh_local_info(local); });
}

}  // namespace velk::core
