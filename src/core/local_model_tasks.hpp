#pragma once
// The two tasks that hand a local model download to a task of their own: the setup the window
// starts, and the upgrade to a newer local model that the model catalogue check starts.
#include <functional>
#include <stop_token>
#include <string>

#include "ollama/setup.hpp"
#include "route_store/model_watch.hpp"

namespace velk::core {

struct AppState;

// The setup that `setup_local_model` has begun: pulls the model, makes it the local model and
// ends the setup ("<model> is installed and active as the local model." on success).
void local_model_setup_task(AppState& state, ollama::SetupTicket ticket, std::string model, std::stop_token stop);

struct UpgradeHooks {
  std::function<void(const model_watch::Upgrade&)> record;                       // the model watch's record
  std::function<void(const std::string& title, const std::string& body)> notify;  // the desktop notification
};

// The upgrade the model catalogue check starts when it found a newer local model: nothing at all
// when another setup runs; otherwise pull, make it the local model, record, tell the user.
void local_upgrade_task(AppState& state, std::string new_tag, std::string previous, const UpgradeHooks& hooks,
                        std::stop_token stop);

}  // namespace velk::core
