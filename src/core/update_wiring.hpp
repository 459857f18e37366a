#pragma once
// The updater bound to the running program: the update server from the remote-host table
// ("updates"), the verification key this build carries, the program's version, the window's
// "update-event", the agent and the sandbox desktop. The start-up check runs from here.
#include "core/app_state.hpp"
#include "updater/environment.hpp"

namespace velk::core {

updater::Environment update_environment(AppState& state);

// After the start-up delay, one check when the setting `auto_update_check` is on.
void start_update_check(AppState& state);

}  // namespace velk::core
