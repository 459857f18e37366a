#pragma once
// Settings take effect through one operation: after every save of the settings record, and once
// at the end of building the application state, apply_settings brings the running program in line
// with the record as saved.
#include <expected>
#include <string>
#include <string_view>

#include "settings/app_settings.hpp"

namespace velk::core {

struct AppState;

// Mirrors the record into the process-wide switches and the state's parts, one step after the
// other; a step's failure is logged and the later steps still run. Saves nothing.
void apply_settings(AppState& state, const settings::AppSettings& settings);

// Keeps the uninstaller's path file and the agents' memory vault in line with the settings and
// the active project. Never fails; problems are logged.
void check_memory_vault_path(AppState& state, const settings::AppSettings& settings);

// Stores the chosen local model (trimmed; a non-empty model also switches the local route on),
// saves and applies the settings. The record as saved, or the vault's error text.
std::expected<settings::AppSettings, std::string> store_local_model(AppState& state, std::string_view model);

}  // namespace velk::core
