#pragma once
// The window's local model commands (status, switch, model choice, delete, setup, server start,
// hardware and recommendations) and the two install tasks that hand a model download to a task
// of its own: the setup the window starts, and the upgrade to a newer local model.
#include <functional>
#include <stop_token>
#include <string>

#include "ollama/setup.hpp"

namespace velk::core {
class Dispatcher;
struct AppState;
}  // namespace velk::core

namespace velk::commands {

void register_local_model_commands(core::Dispatcher& dispatcher);

// The setup that `setup_local_model` has begun: pulls the model, makes it the local model and
// ends the setup ("<model> is installed and active as the local model." on success).
void local_model_setup_task(core::AppState& state, ollama::SetupTicket ticket, std::string model,
                            std::stop_token stop);

// One switch to a newer model, as the model watch records it.
struct LocalUpgrade {
  std::string kind = "local";
  std::string from;
  std::string to;
  std::string at;  // RFC 3339
};

struct UpgradeHooks {
  std::function<void(const LocalUpgrade&)> record;                            // the model watch's record
  std::function<void(const std::string& title, const std::string& body)> notify;  // the desktop notification
};

// The upgrade the model catalogue check starts when it found a newer local model: nothing at all
// when another setup runs; otherwise pull, make it the local model, record, tell the user.
void local_upgrade_task(core::AppState& state, std::string new_tag, std::string previous, const UpgradeHooks& hooks,
                        std::stop_token stop);

}  // namespace velk::commands
