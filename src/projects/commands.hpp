#pragma once
// The bodies of the project commands (list, create, update, switch, set model, delete). Each
// answers the whole project list as the window shows it, or one localised error text. What the
// commands need of other subsystems (settings, agent state, heartbeats, the application's memory
// vault) comes through the hooks of Env, whose defaults stand in until those are wired.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "projects/store.hpp"

namespace velk::projects {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

struct Env {
  ProjectStore* store = nullptr;                      // null: projects::store()
  std::function<std::string()> vault_setting;          // the `memory_vault_path` setting; empty hook: ""
  std::function<bool()> agent_busy;                    // empty hook: never busy
  std::function<std::string()> agent_project_id;       // project of the running task
  // Makes the application's memory vault follow the active project (the vault folder given).
  // Empty hook: the vault folder is initialised when it changed since the last call.
  std::function<void(const std::filesystem::path&)> vault_follows;
  // Removes the heartbeats of a deleted project. Empty hook: nothing to remove.
  std::function<void(std::string_view project_id)> drop_heartbeats;
  std::function<std::filesystem::path()> projects_root;  // empty hook: projects::projects_root()
  std::function<std::filesystem::path()> default_vault;  // empty hook: memory::default_vault_path()
  std::function<std::string()> new_id;                   // empty hook: 12 random lower-case hex digits
  std::function<std::string()> now;                      // empty hook: rfc3339_now()
  std::filesystem::path data_dir;                        // for vault initialisation; empty: util::data_dir()
};

// A new project id: 48 random bits as 12 lower-case hexadecimal digits.
std::string new_project_id();

// The base vault folder for this command run.
std::filesystem::path base_vault(const Env& env);

Answer list_projects(const Env& env);
Answer create_project(const Env& env, std::string_view name, std::string_view description,
                      std::optional<std::string_view> folder, bool activate);
Answer update_project(const Env& env, std::string_view id, std::string_view name, std::string_view description);
Answer switch_project(const Env& env, std::string_view id);
Answer set_project_model(const Env& env, std::string_view id, std::string_view model, std::string_view effort,
                         bool is_private);
Answer delete_project(const Env& env, std::string_view id, bool delete_files);

// Makes a project active (refused while a task runs) and lets the memory vault follow.
std::expected<void, std::string> activate_project(const Env& env, std::string_view id);

// The process-wide hooks the registered commands use; the application replaces them at start.
Env& default_env();

}  // namespace velk::projects
