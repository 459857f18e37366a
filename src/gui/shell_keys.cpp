// Key capture: the keyboard belongs to the window while capture wants it.
#include "gui/shell_window.hpp"

#ifdef VELK_HAVE_GTK
#include <chrono>
#include <future>
#include <memory>

#include "key_capture/key_capture.hpp"

namespace velk::gui::detail {
namespace {

// Set on the loop while the window holds an active keyboard grab.
std::atomic<bool> g_keyboard_taken{false};

std::string grab_status_text(GdkGrabStatus status) {
  switch (status) {
    case GDK_GRAB_ALREADY_GRABBED: return "another program holds the keyboard";
    case GDK_GRAB_INVALID_TIME: return "the grab came too late";
    case GDK_GRAB_NOT_VIEWABLE: return "the window is not shown";
    case GDK_GRAB_FROZEN: return "the keyboard is frozen by another grab";
    default: return "the display refused the keyboard grab";
  }
}

// On the loop: takes the keyboard for the window (the window manager's passive grabs of Alt+Tab
// and the like cannot fire while another client holds it actively) or gives it back.
std::expected<void, std::string> grab_keyboard_on_loop(bool take) {
  GdkSeat* seat = g_window ? gdk_display_get_default_seat(gtk_widget_get_display(g_window)) : nullptr;
  if (!seat) return std::unexpected(std::string("no window"));
  if (!take) {
    if (g_keyboard_taken.exchange(false)) gdk_seat_ungrab(seat);
    return {};
  }
  GdkWindow* window = gtk_widget_get_window(g_window);
  if (!window) return std::unexpected(grab_status_text(GDK_GRAB_NOT_VIEWABLE));
  if (g_keyboard_taken.load()) return {};
  const GdkGrabStatus status =
      gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr);
  if (status != GDK_GRAB_SUCCESS) return std::unexpected(grab_status_text(status));
  g_keyboard_taken = true;
  return {};
}

}  // namespace

// The grab for the capture thread: run on the loop, waited for (a loop that does not answer in a
// few seconds counts as a refusal).
std::expected<void, std::string> grab_keyboard(bool take) {
  if (!g_gtk_running.load()) return std::unexpected(std::string("no window"));
  if (g_main_context_is_owner(g_main_context_default())) return grab_keyboard_on_loop(take);
  struct Call {
    bool take;
    std::promise<std::expected<void, std::string>> done;
  };
  auto call = std::make_shared<Call>();
  call->take = take;
  auto answer = call->done.get_future();
  auto* held = new std::shared_ptr<Call>(call);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<std::shared_ptr<Call>*>(data);
        (*c)->done.set_value(grab_keyboard_on_loop((*c)->take));
        delete c;
        return G_SOURCE_REMOVE;
      },
      held);
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::unexpected(std::string("the window did not answer"));
  return answer.get();
}

// Keys reach the window first (before the page): while it holds the keyboard, the captured keys
// and the stop hotkeys go to key capture, every other key on to the page.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!g_keyboard_taken.load()) return FALSE;
  guint base = event->keyval;
  GdkKeymapKey* keys = nullptr;
  guint* values = nullptr;
  gint count = 0;
  GdkKeymap* map = gdk_keymap_get_for_display(gtk_widget_get_display(g_window));
  if (gdk_keymap_get_entries_for_keycode(map, event->hardware_keycode, &keys, &values, &count) && count > 0)
    base = values[0];
  g_free(keys);
  g_free(values);
  const guint state = event->state;
  const bool taken = key_capture::window_key(event->hardware_keycode, base, state & GDK_MOD1_MASK,
                                             state & GDK_CONTROL_MASK, state & GDK_SHIFT_MASK,
                                             state & (GDK_SUPER_MASK | GDK_MOD4_MASK), event->type == GDK_KEY_PRESS);
  return taken ? TRUE : FALSE;
}

void release_keyboard() {
  if (g_keyboard_taken.exchange(false)) gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(g_window)));
}

}  // namespace velk::gui::detail
#endif
