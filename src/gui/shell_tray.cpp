// The tray icon and its menu: "open" shows the window, "quit" ends the program.
#include "gui/shell.hpp"
#include "gui/shell_window.hpp"

#ifdef VELK_HAVE_GTK
#include <unistd.h>

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <string>

#include "util/log.hpp"
#include "util/session_bus.hpp"

namespace velk::gui::detail {
namespace {

void on_menu_open(GtkMenuItem*, gpointer) { show_window_now(); }
void on_menu_quit(GtkMenuItem*, gpointer) {
  // Unsaved edits are named first: the window comes up with the question.
  ask_quit("tray");
}

// A host for the tray icon: a StatusNotifier watcher on the session bus, or an XEmbed tray that
// owns the display's system-tray selection.
bool tray_host_available() {
  // Only an existing session bus is asked; none is started for the question.
  if (util::session_bus_exists()) {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
          nullptr, nullptr);
      gboolean owned = FALSE;
      if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
      }
      g_object_unref(bus);
      if (owned) return true;
    }
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
  }
  return false;
}

}  // namespace

void build_tray(const ShellOptions& options) {
  if (!tray_host_available()) {
    g_have_tray = false;
    util::log("TRAY", "kein Infobereich für das Symbol: Schließen des Fensters beendet VELK");
    return;
  }
  AppIndicator* indicator = app_indicator_new("main", "velk", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    g_have_tray = false;
    util::log("TRAY", "Symbol im Infobereich nicht angelegt: Schließen des Fensters beendet VELK");
    return;
  }
  app_indicator_set_title(indicator, "VELK");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = gtk_menu_item_new_with_label(options.open_label.c_str());
  GtkWidget* quit_item = gtk_menu_item_new_with_label(options.quit_label.c_str());
  gtk_widget_set_name(open_item, "open");
  gtk_widget_set_name(quit_item, "quit");
  g_signal_connect(open_item, "activate", G_CALLBACK(on_menu_open), nullptr);
  g_signal_connect(quit_item, "activate", G_CALLBACK(on_menu_quit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Indicators open their menu on a click; the other click shows the window.
  app_indicator_set_secondary_activate_target(indicator, open_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace velk::gui::detail
#endif
