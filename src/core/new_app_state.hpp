#pragma once
// Building the application state, before any window exists, and starting its background tasks
// once the window system is up.
#include <filesystem>
#include <memory>

#include "core/app_state.hpp"
#include "desktop/keep_awake.hpp"

namespace velk::core {

// Opens the vault, reads the settings, loads the projects, chooses and prepares the memory vault,
// builds every part with its start values and applies the settings. Never fails: each step falls
// back to an empty or default value.
std::unique_ptr<AppState> new_app_state();

// The memory vault folder for the settings and the active project: the trimmed project folder
// for a project other than "default" with one, else the trimmed `memory_vault_path`, else the
// default vault folder.
std::filesystem::path choose_memory_vault(std::string_view memory_vault_path, std::string_view project_id,
                                          std::string_view project_vault_path);

// The keep-awake watcher's view of the program: the agent's busy flag, the sandbox's working
// phases (download, import, a provisioning step, ...) and whether the user sees the window.
desktop::AwakeDeps awake_deps(AppState& state);

// Starts the state's own background tasks (those whose subsystems exist) and returns at once.
void start_background_tasks(AppState& state);

}  // namespace velk::core
