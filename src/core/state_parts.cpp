/*
 * Builds the starting values of the application state's parts, each from the handles or paths it
 * is given. The local model and tool set managers also get callbacks that report long work to the
 * keep-awake count in process_values. Parts that share a handle receive copies of it, so these
 * functions copy first and move last.
 */
#include "core/state_parts.hpp"

#include "heartbeats/store.hpp"

#include "core/process_values.hpp"
#include "desktop/programs.hpp"
#include "ollama/hardware.hpp"
#include "toolsets/installer.hpp"
#include "toolsets/sandbox_access.hpp"
#include "util/workspace.hpp"

#include <fmt/format.h>


namespace velk::core {

DesktopManager new_desktop_manager(std::string_view token) {
  desktop::Options options;
  options.viewer_port = desktop::configured_viewer_port();
  return desktop::new_state(token, std::move(options));
}

ClientState new_client_state() { return ClientState{}; }

const std::vector<std::string>& default_blocked_extensions() {
  static const std::vector<std::string> list = {".exe", ".bat", ".cmd", ".ps1", ".vbs", ".sh",  ".elf", ".dll",
                                                ".so",  ".bin", ".com", ".scr", ".msi", ".sys", ".reg"};
  return list;
}

ExportGuard new_export_guard() {
  ExportGuard guard;
  // The guard gets its own copy, so a later change to its list leaves the defaults as they are.
  guard.shared->blocked = default_blocked_extensions();
  return guard;
}

diff_guard::StageOptions stage_options(const ExportGuard& guard) {
  diff_guard::StageOptions options;
  options.workspace = util::default_workspace_path();
  // The list and the approval flag are read under one lock, so they belong to the same state of
  // the guard. Being shared, it lets other readers in.
  std::shared_lock lock(guard.shared->lock);
  options.blacklist = guard.shared->blocked;
  options.auto_approve = guard.shared->auto_approve;
  return options;
}

LocalModelManager new_local_model_manager(ClientState llm) {
  ollama::Options options;
  options.probe = ollama::host_hardware;
  // Each call with true needs one with false after it; otherwise the job count stays above zero.
  options.busy_job = [](bool started) {
    if (started) {
      keep_awake_job_started();
    } else {
      keep_awake_job_ended();
    }
  };
  // This must come before the return, which moves `llm` and its client away.
  ollama::LocalModels models(llm.client, std::move(options));
  return LocalModelManager{std::move(llm), std::move(models)};
}

ToolsetManager new_toolset_manager(SandboxHandle sandbox, DesktopManager desktop) {
  auto installer = std::make_shared<toolsets::Installer>();
  // The installer takes copies of both handles, because the return moves the originals into the
  // manager.
  installer->sandbox = toolsets::sandbox_access(sandbox);
  // The creative-app launcher goes onto the sandbox desktop as the user's own shortcuts do.
  installer->sandbox.create_shortcut = [desktop](std::string_view program) -> std::expected<void, std::string> {
    auto made = desktop::create_shortcut(desktop, program);
    if (!made) return std::unexpected(made.error());
    return {};
  };
  // The computer stays awake while tool sets are installed, as for every long job.
  installer->on_work = [](bool running) {
    if (running) {
      keep_awake_job_started();
    } else {
      keep_awake_job_ended();
    }
  };
  return ToolsetManager{std::move(sandbox), std::move(desktop), std::move(installer)};
}

HeartbeatStore new_heartbeat_store(std::filesystem::path path) {
  HeartbeatStore store;
  // The path is copied here and moved on the next line; in the other order `store.path` would
  // receive a moved-from path.
  store.path = path;
  store.store = std::make_shared<heartbeats::Store>(std::move(path));
  return store;
}

UpkeepState new_upkeep_state() { return UpkeepState{}; }

CodeSessionStore new_code_session_store(const std::filesystem::path& data_dir) {
  return CodeSessionStore(data_dir / "code" / "sessions");
}

}  // namespace velk::core
