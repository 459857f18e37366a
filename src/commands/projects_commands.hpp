#pragma once
// Command bodies of the projects: list_projects, create_project, update_project, switch_project,
// set_project_model, delete_project.
#include <memory>

namespace velk::core {
class Dispatcher;
}
namespace velk::projects {
struct Env;
}

namespace velk::commands {

// Uses projects::default_env() (the process-wide store and hooks).
void register_projects_commands(core::Dispatcher& dispatcher);
// Uses the given hooks and store (tests, or an application state that owns its store).
void register_projects_commands(core::Dispatcher& dispatcher, std::shared_ptr<const projects::Env> env);

}  // namespace velk::commands
