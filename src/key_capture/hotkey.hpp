#pragma once
// The emergency-stop hotkey: once, at set-up, the application shell hands the key-capture module
// the action that ends all agent work; from then on a thread of its own ("velk-emergency-stop")
// listens for the configured key combinations and calls the action on every press, even while the
// window is hidden. A change of the hotkey setting restarts that thread under the same lock.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::key_capture {

// The emergency-stop action; calling it starts the stop work and returns at once.
using Action = std::function<void()>;

enum Modifier : unsigned { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct KeyCombo {
  unsigned modifiers = 0;
  std::string key;  // the key's X keysym name: "Pause", "S", "F9", "Escape", ...
  bool operator==(const KeyCombo&) const = default;
};

// "Ctrl+Alt+Pause", "strg+alt+entf", "Ctrl+Shift+F9" -> a combination; none for a text that names no
// key or only modifiers.
std::optional<KeyCombo> parse_combo(std::string_view text);

// A running listener; destroying it ends its thread.
class Listener {
 public:
  virtual ~Listener() = default;
};

// Starts a listener for the combinations that calls `pressed` on each press; none when it cannot
// listen (no display, say), with the reason.
using Backend = std::function<std::unique_ptr<Listener>(const std::vector<KeyCombo>& combos,
                                                        std::function<void()> pressed, std::string& why)>;
// The X11 listener (XGrabKey on the display of DISPLAY).
Backend x11_backend();
// Replaces the backend (tests); an empty function restores the X11 one.
void set_backend(Backend backend);

// The hand-over at set-up: under the key-capture lock the action goes into the process-wide slot
// (releasing an earlier one) and the hotkey starts.
void start_hotkey_at_setup(Action action);
// A new hotkey setting (the stop shortcuts): stored under the lock, then the hotkey starts again.
void restart_hotkey(const std::vector<std::string>& shortcuts);
// Whether a listener runs (tests and diagnostics).
bool hotkey_running();

}  // namespace velk::key_capture
