#pragma once
// The desktop shell on Linux: the main window (GTK 3 + WebKitGTK) showing the bridge's page, the
// tray icon and desktop notifications. Without a graphical session the shell runs headless: no
// window, the page's address is printed, and the program runs until it is asked to quit.
//
// The shell only runs the loop and reports why it ended; the caller runs the exit steps after
// run_shell returns, on the main thread.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk::gui {

struct ShellOptions {
  std::string url;                 // the page, with its token
  std::string ui_theme;            // "dark", "light" or anything else (follow the system)
  bool autostart_desktop = false;  // adds the boot flag script, black background
  bool headless = false;           // no window even when a display exists
  std::string open_label = "Open VELK";
  std::string quit_label = "Quit VELK";
  // Readable when the process is asked to quit by a signal (a signalfd in the program, any fd in
  // tests); -1 for none.
  int quit_signal_fd = -1;
  // Read at every close request of the window: true hides it to the tray, false quits.
  std::function<bool()> close_to_tray;
  // Asked at every quit the user starts (the tray's "Quit VELK", the window's close, the page's
  // quit): true holds the quit, the window then asks the user; a signal is never held.
  std::function<bool(const std::string& reason)> hold_quit;
  // Runs once on the loop's thread when the loop runs (window and tray exist by then).
  std::function<void()> on_ready;
};

// Why the loop ended: "SIGTERM", "SIGINT", "tray", "window", "bridge", ...
struct QuitReason {
  std::string text;
  // Whether the window was shown when the loop ended; none without a window (headless).
  std::optional<bool> window_shown;
};

// The boot flag script registered before the page's own scripts when started at login.
inline constexpr std::string_view kBootFlagScript = "window.__VELK_BOOT__ = true;";

// True when a graphical session is there (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool has_display();

// Background colour of the main window: black or white by the start mode and theme. `ui_theme`
// is compared byte for byte; `system_theme_dark` is none when the window's theme cannot be read.
bool window_background_is_dark(const std::string& ui_theme, bool autostart_desktop,
                               std::optional<bool> system_theme_dark);

// The origin of an http or https address ("scheme://host[:port]", scheme and host in lower case);
// empty for any other address and for one with user information before the host.
std::string page_origin(std::string_view url);
// Whether the page at `page_url` gets the microphone or camera it asks for: only the front end's
// own origin does.
bool grants_user_media(std::string_view page_url, std::string_view front_end_url);

// Runs the shell on the calling thread (the main thread) until request_quit() is called or the
// quit signal fd becomes readable. Returns why it ended.
QuitReason run_shell(const ShellOptions& options);

// Asks the shell to end its loop; callable from any thread, also before run_shell runs.
void request_quit(std::string reason);
// A quit the user asked for: held while the options' hold_quit says so, else request_quit.
void ask_quit(std::string reason);

// True while the window loop runs with a real window.
bool has_window();
// The window is there, visible and not minimized.
bool window_shown();

// Shows, restores and focuses the main window (tray "open", a later start). Any thread; nothing
// happens without a window.
void show_main_window();

// Reads one pending quit signal from `fd` (a signalfd): "SIGTERM", "SIGINT", or "quit signal" for
// anything that is not a whole signal record.
std::string read_quit_signal(int fd);

// Desktop notification; when `unless_focused` is set it stays silent while the main window has
// the input focus. Failures are logged as "[VELK][NOTIFY] …". Any thread.
void show_notification(const std::string& title, const std::string& body, bool unless_focused);

// The chat agent's notifier: silent while the main window has the focus.
void agent_notify(const std::string& title, const std::string& body);

// Answers a granted shell facility command of the page ("plugin:window|hide", ...).
std::expected<nlohmann::json, std::string> facility(const std::string& key, const nlohmann::json& args);

}  // namespace velk::gui
