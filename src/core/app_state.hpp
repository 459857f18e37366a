#pragma once
// The application state that commands receive as `state`, built once at start (core::new_app_state)
// before any window exists. Each part is a handle of its subsystem made of shared references to
// lock-protected values: a task may copy a part and keep it while the commands go on using the
// state. The state is never locked or replaced as a whole.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "cloud_link/link.hpp"
#include "core/state_parts.hpp"
#include "core/update_state.hpp"
#include "platform/opener.hpp"
#include "vault/vault.hpp"

namespace velk::mesh {
class Mesh;
}

namespace velk::core {

struct AppState {
  // Opens the vault in the data folder (tests set HOME first).
  AppState();
  explicit AppState(vault::Vault vault);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The encrypted settings store: vault::read_settings(state.vault) gives a copy of the record,
  // vault::write_settings(state.vault, record) saves it (then call core::apply_settings).
  vault::Vault vault;
  // The project list lives in the projects module's own store until it moves here.
  HeartbeatStore heartbeats;
  CodeSessionStore code_sessions;
  SandboxHandle sandbox;
  DesktopManager desktop;
  ClientState llm;
  LocalApiState local_api;
  ExportGuard export_guard;
  AgentShared agent;
  LocalModelManager local_models;
  ToolsetManager toolsets;
  UpkeepState upkeep;
  // The link to the maker's cloud (cloud.json in the data folder); its tasks start with the window.
  std::shared_ptr<cloud_link::CloudLink> cloud;
  // The compute mesh's node (mesh.key in the data folder); none when its key could not be read.
  std::shared_ptr<mesh::Mesh> mesh;

  // The self-update state (handed to the update commands as `updates`).
  UpdateManager updates;
  // How folders and pages are handed to the desktop (tests point it at a recording program).
  platform::OpenerConfig opener;
  // Asks the application to run its exit steps and end with code 0 (the shell sets it; without
  // it a command that must end the program ends the process at once).
  std::function<void()> request_exit;
  // Ends the program past the question about unsaved code drafts (the window's "Quit anyway"); the
  // shell sets it. The drafts stay on disk for the next start.
  std::function<void()> quit_anyway;
  // Shows a desktop notification whatever the notification switch and the window's focus say
  // (the emergency stop's); the shell sets it. Without it the notification is only logged.
  std::function<void(const std::string& title, const std::string& body)> show_notification;
  // Whether the user can see the window (visible and not minimized; without a window, a page
  // connected to the event stream); the shell sets it before the background tasks start.
  std::function<bool()> window_shown;
};

}  // namespace velk::core
