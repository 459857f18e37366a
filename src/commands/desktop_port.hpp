#pragma once
// The chat agent's way onto the sandbox desktop: its desktop seam bound to the desktop's own
// actions (pointer and keys, screen text, windows, programs and the browser).
#include "agent/after_run.hpp"
#include "agent/services.hpp"
#include "desktop/state.hpp"

namespace velk::commands {

agent::DesktopPort desktop_port(const desktop::DesktopState& desktop);

// Opens the research sources' tabs (DevTools new-tab addresses) by handing each source address,
// checked again, to `open`, in order; the first failure ends it.
using OpenAddress = std::function<std::expected<void, std::string>(std::string_view address)>;
agent::OpenTabs open_tabs_through(OpenAddress open);
// The same on the live desktop: its browser opens each address (a new tab of a running browser).
agent::OpenTabs research_tabs(const desktop::DesktopState& desktop);

}  // namespace velk::commands
