#pragma once
// The user's keys on the user's own X display:
//   - the emergency stop: up to four global hotkeys (setting `stop_shortcuts`) grabbed on the root
//     window (XGrabKey); pressing one runs the stop action from any program;
//   - key capture: while switched on and the program's own window is the active one, the keys the
//     desktop would otherwise keep (Super, Alt+Tab, Alt+F4, Alt+Esc, Ctrl+Esc, Alt+Space) are
//     sent to the window as "desktop-key" events for the sandbox desktop. The window takes the
//     whole keyboard for that (an active keyboard grab, which the window manager's own shortcut
//     grabs cannot outrank); it hands the captured keys and the stop hotkeys to window_key and lets
//     every other key through to the page. Without such a window the keys are grabbed one by one
//     on the root window. A key that cannot be taken is logged and shown to the window as a
//     "desktop-event" of kind "keys" (taken: false, the keys left with the desktop and why).
// Without a display (headless, or DISPLAY unset) neither exists: one log line says so, the hotkeys
// do nothing and every key stays where it is; the emergency_stop command still works.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::key_capture {

// (modifier set, key code) with the values of the hotkey table: Alt 1, Ctrl 2, Shift 4, Win 8.
using Hotkey = std::pair<std::uint32_t, std::uint32_t>;
std::optional<Hotkey> parse_hotkey(std::string_view text);
std::vector<std::string> default_hotkey();

// Set once by the program's start; nothing starts before it is set.
void start_hotkey_at_setup(std::function<void()> stop_action);
// After every settings change: parses, drops invalid texts and neighbour repeats, and restarts the
// hotkey thread when the list changed.
void restart_hotkey(const std::vector<std::string>& texts);
// The hotkeys the running thread serves (for tests), and how many grabs it holds.
std::vector<Hotkey> running_hotkeys();

// Capture on or off (command set_key_capture).
void set_capture(bool on);

// The window's side of capture, set by the shell once its window exists (and reset to empty when
// it goes): takes the keyboard for the window (true) or gives it back (false); the error says why
// the keyboard could not be taken. Called from the capture thread; it may wait for the window.
using WindowGrab = std::function<std::expected<void, std::string>(bool take)>;
void set_window_grab(WindowGrab grab);

// A key the window got while it holds the keyboard, with its unshifted key symbol and the
// modifiers held: a captured key becomes a "desktop-key" event and a stop hotkey runs the stop.
// True when the window must drop the key; every other key goes on to the page.
bool window_key(std::uint32_t keycode, std::uint32_t keysym, bool alt, bool ctrl, bool shift, bool super, bool down);

// The emergency stop's first step: capture ends, so every key goes to the user's desktop again.
void release_keys();
// Whether keys are being taken for the sandbox desktop right now.
bool capture_on();

// The X keysym and the browser code of a captured key, for a Windows key code and modifiers.
struct CapturedKey {
  std::uint32_t keysym;
  const char* code;
};
std::optional<CapturedKey> captured_key(std::uint32_t vk, bool alt, bool ctrl, bool shift);

// One "desktop-key" event.
struct KeyEvent {
  std::uint32_t keysym;
  const char* code;
  bool down;
  bool operator==(const KeyEvent& o) const {
    return keysym == o.keysym && std::string_view(code) == std::string_view(o.code) && down == o.down;
  }
};

// The captured keys that are down. A key captured when it went down has its release captured too,
// whatever modifiers are still held then (Alt let go before Tab), so no key stays pressed on the
// desktop; capture ending releases every key still down.
class CaptureTracker {
 public:
  // A press or release of the X key `keycode`, whose Windows key code is `vk` (0 for a key that
  // is never captured), with the modifiers held at that moment.
  std::optional<KeyEvent> on_key(std::uint32_t keycode, std::uint32_t vk, bool alt, bool ctrl, bool shift, bool down);
  // Releases for every captured key still down; forgets them.
  std::vector<KeyEvent> release_all();

 private:
  std::vector<std::pair<std::uint32_t, CapturedKey>> held_;
};

}  // namespace velk::key_capture
