#pragma once
// Taking back the agent's typing: ctrl+z in each edited window, newest window first.
#include <expected>
#include <string>
#include <vector>

#include "desktop/state.hpp"
#include "desktop_edits/desktop_edits.hpp"

namespace velk::desktop {

// The replay script of one edit: exit 4 when the window is gone, 5 when it could not be brought to
// the front (no key is pressed then).
std::string undo_script(std::uint64_t window, std::int32_t count);
// The titles of the windows whose edits were undone, newest first; `busy` (a task runs) refuses.
// Edits that could not be undone in their own window stay pending; those of closed windows go.
std::expected<std::vector<std::string>, std::string> undo_edits(const DesktopState& desktop, bool busy);

}  // namespace velk::desktop
