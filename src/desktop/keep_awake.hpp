#pragma once
// Two watchers of use and rest:
//   - the desktop's keep-awake watcher: every 15 s it keeps the desktop and the sandbox awake while
//     they are used, stops a desktop nobody used for 20 minutes (it starts again when the view
//     is shown) and lets an idle sandbox rest after 10 minutes: a virtual machine is powered off,
//     the Linux sandbox gets its command channel closed;
//   - the host's keep-awake worker: while long jobs run (the job counter of core) and the setting
//     `keep_awake` allows it, the machine is kept from sleeping through the freedesktop inhibit
//     interface on the session bus; without a session bus only the counter is kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/state.hpp"

namespace velk::desktop {

// What the watcher looks at outside the desktop; the defaults are the real sources.
struct AwakeDeps {
  std::function<std::int64_t()> now = [] { return unix_now(); };
  std::function<bool()> shutting_down = [] { return false; };  // the computer is shutting down
  std::function<bool()> agent_busy = [] { return false; };
  std::function<bool()> sandbox_working = [] { return false; };
  std::function<bool()> window_shown = [] { return false; };
  std::function<bool()> container = [] { return false; };
  std::function<bool()> vm = [] { return false; };         // the sandbox is the virtual machine
  std::function<bool()> vm_running;                        // its QEMU process runs
  std::function<void()> power_off_vm;                      // "systemctl poweroff", then QEMU has ended
  std::function<void()> drop_channel;                      // discards the command channel
  std::function<bool()> channel_open;                      // the runner channel is alive
  std::function<std::int64_t()> last_command;              // 0: no command yet
  std::function<void(std::int64_t)> set_last_command;
  std::function<std::optional<std::string>()> process_check;  // "ps … ; echo PS_OK" as root
  std::function<bool()> close_channel;                     // false: requests still wait
  std::function<void()> start_desktop;                     // in the background
  std::function<void()> stop_desktop;
  std::chrono::milliseconds period{15'000};
};
AwakeDeps default_awake_deps(const DesktopState& desktop);
// Whether the computer is on its way down: logind's PreparingForShutdown on the system bus; false
// where there is no such bus or service to ask.
bool system_shutting_down();

// One pass of the watcher.
void keep_awake_pass(const DesktopState& desktop, const AwakeDeps& deps);
// Starts the watcher thread (runs for the life of the program).
void start_keep_awake(const DesktopState& desktop, AwakeDeps deps);

// ---- the host's keep-awake worker -----------------------------------------------------------------

struct PowerState {
  bool on_battery = false;
  std::optional<int> charge;  // percent
};
// Read from /sys/class/power_supply (`root` for tests).
PowerState read_power(const std::string& root = "/sys/class/power_supply");
// Whether the machine may be kept awake: not on battery below 20 %.
bool may_keep_awake(const PowerState& power);

// How the machine is kept awake; the default talks to the session bus.
struct Inhibitor {
  std::function<bool()> hold;     // true when held
  std::function<void()> release;
};
Inhibitor session_bus_inhibitor();
// Wakes the worker (starting it on first use) after the job counter or the flag changed.
void wake_keep_awake_worker();
// For tests: the worker's inputs and the inhibitor.
struct WorkerDeps {
  std::function<int()> jobs;
  std::function<bool()> enabled;
  std::function<PowerState()> power = [] { return read_power(); };
  Inhibitor inhibitor;
};
void set_keep_awake_worker_deps(WorkerDeps deps);
// Whether the worker holds the machine awake right now.
bool keep_awake_held();

}  // namespace velk::desktop
