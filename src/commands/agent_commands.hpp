#pragma once
// The chat agent's commands: start a task, control it (cancel, pause, resume, speed up, steer,
// answer, allow a chat), read its state and steps, undo the last task and the emergency stop.
#include <functional>

#include "agent/run.hpp"

namespace velk::core {
class Dispatcher;
struct AppState;
}  // namespace velk::core

namespace velk::commands {

// How the agent reaches its neighbours from the application state; tests replace parts.
struct AgentCommandEnv {
  // The services of one run (empty: agent_services(state)).
  std::function<agent::RunServices(core::AppState&)> services;
  agent::RunOptions options;
};

// The services as the program binds them: the sandbox, the memory vault of the run's project, the
// activity log, the chat search and the router for side questions; the rest answer "not available".
agent::RunServices agent_services(core::AppState& state);

void register_agent_commands(core::Dispatcher& dispatcher, AgentCommandEnv env = {});

}  // namespace velk::commands
