#pragma once
// The application state that commands receive as `state`. It starts small: later subsystems add
// their members here (settings vault, projects, agent, desktop, ...), each guarded by its own
// mutex or made of atomics, so commands running at the same time can share it.
#include <atomic>

#include "core/update_state.hpp"
#include "platform/opener.hpp"

namespace velk::core {

struct AppState {
  // Set by `skip_announced_step`; the agent loop reads it before its next step and resets it.
  std::atomic<bool> skip_announced_step{false};
  // Set by `cancel_local_setup`; the local model set-up looks at it between steps.
  std::atomic<bool> cancel_local_setup{false};
  // The self-update state (handed to the update commands as `updates`).
  UpdateManager updates;
  // How folders and pages are handed to the desktop (tests point it at a recording program).
  platform::OpenerConfig opener;
};

}  // namespace velk::core
