#pragma once
// The chat agent's way onto the sandbox desktop: its desktop seam bound to the desktop's own
// actions (pointer and keys, screen text, windows, programs and the browser).
#include "agent/services.hpp"
#include "desktop/state.hpp"

namespace velk::commands {

agent::DesktopPort desktop_port(const desktop::DesktopState& desktop);

}  // namespace velk::commands
