#pragma once
// The desktop as held by tasks: from the moment a task starts until no task runs any more, what
// the desktop session starts (a shortcut pressed, a terminal opened, a service the bus starts)
// belongs to the tasks, and the emergency stop ends it with them. Only processes: no file is looked
// at or changed. The user's own programs, started
// while no task held the desktop, stay. The sandbox's side is velk-held (kHeldProgram), run as root.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::desktop {

struct HeldEnd {
  std::uint64_t ended = 0;      // programs the end stopped
  std::uint64_t survivors = 0;  // found still running when it looked again; an end that could not look counts one
  bool session = false;         // a task held the desktop since the session last started: the whole session ended
};

// A task takes the desktop: the session's processes running now are recorded, once per hold.
// Nothing where no sandbox runs.
void take_desktop();
// No task holds the desktop any more: what the session started meanwhile is kept for the stop.
void let_go_of_desktop();
// An emergency stop begins: the containers it ends leave the desktop held until end_held_work.
void stop_begins();
// A task took the desktop and no release or end came since.
bool desktop_held();
// The stop's end: the session's programs started while a task held the desktop, those kept from
// earlier holds and every process anywhere in the sandbox that carries the task group; the whole
// desktop session when a task held the desktop since the session last started. Nothing (both 0)
// where no sandbox runs.
HeldEnd end_held_work();

// "ended <n> left <m>", with " session" when the whole session ended, as velk-held prints it;
// nothing for any other text.
std::optional<HeldEnd> parse_held_end(std::string_view text);

}  // namespace velk::desktop
