#pragma once
// Inside the shell only: the window's state that its parts in other files (the tray, the keyboard
// grab of key capture) share with the loop in shell.cpp. All of it is touched on the loop's thread
// unless it is atomic.
#include <atomic>
#include <expected>
#include <string>

#ifdef VELK_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace velk::gui {
struct ShellOptions;
}

namespace velk::gui::detail {

// Set while the GTK loop runs; work from other threads is queued to it then.
extern std::atomic<bool> g_gtk_running;
extern std::atomic<bool> g_quit_requested;
// False once the shell found no place for a tray icon: a hidden window could not be brought back.
extern std::atomic<bool> g_have_tray;
// The first reason given for quitting wins.
void set_reason(std::string reason);

#ifdef VELK_HAVE_GTK
extern GtkWidget* g_window;
// Brings the window back and to the front.
void show_window_now();

// The tray icon with its "open" and "quit" items; without a tray host none, and g_have_tray false
// (shell_tray.cpp).
void build_tray(const ShellOptions& options);

// Key capture's keyboard grab (shell_keys.cpp): the grab for the capture thread, run on the loop;
// the window's key handler; giving the keyboard back when the loop has ended.
std::expected<void, std::string> grab_keyboard(bool take);
gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data);
void release_keyboard();
#endif

}  // namespace velk::gui::detail
