// Key capture in the built program with its window, on an X display of the test's own where xfwm4
// runs as the user's window manager (with its settings service, so it holds Alt+Tab, Alt+Space
// and Alt+F4 as a desktop session does). Keys are pressed through the X server as a user's would
// (xdotool's test extension), so the window manager's grabs apply to them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "process/program_harness.hpp"

// Xlib last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// Whether another client holds a key with its modifiers on the root window (a passive grab there
// refuses ours with BadAccess).
thread_local bool t_refused = false;
int note_refusal(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) t_refused = true;
  return 0;
}
bool key_held_by_another(Display* dpy, KeySym sym, unsigned mods) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  t_refused = false;
  XGrabKey(dpy, code, mods, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (!t_refused) {
    XUngrabKey(dpy, code, mods, DefaultRootWindow(dpy));
    XSync(dpy, False);
  }
  return t_refused;
}

class KeyCaptureProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-keys"));
    display_ = start_x_server("1600x1000x24");
    ASSERT_FALSE(display_.empty()) << "Xvfb is required (installed by the set-up): " << read(home_ / "xvfb.txt");
    env_.push_back("DISPLAY=" + display_);
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    // The window manager's settings come over a session bus of the test's own.
    const std::string bus = "unix:path=" + (home_ / "run" / "bus").string();
    pid_t daemon = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus}, env_, home_ / "dbus.txt");
    ASSERT_GT(daemon, 0) << "dbus-daemon is required (installed by the set-up)";
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(home_ / "run" / "bus"); }, 30s)) << read(home_ / "dbus.txt");
    ASSERT_GT(spawn({"xfwm4", "--compositor=off"}, env_, home_ / "xfwm4.txt"), 0) << "xfwm4 is required (installed by the set-up)";
    probe_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(probe_, nullptr);
    XSetErrorHandler(note_refusal);
    // Ready once it holds its shortcuts.
    ASSERT_TRUE(wait_until([&] {
      return key_held_by_another(probe_, XK_Tab, Mod1Mask) && key_held_by_another(probe_, XK_space, Mod1Mask) &&
             key_held_by_another(probe_, XK_F4, Mod1Mask);
    }, 60s)) << "xfwm4 never took Alt+Tab, Alt+Space and Alt+F4: " << read(home_ / "xfwm4.txt");
  }
  void TearDown() override {
    if (probe_) XCloseDisplay(probe_);
    testing::ProgramFixture::TearDown();
  }

  // The program with its window; its page, once the window is the active one.
  void start_window() {
    pid_ = spawn({VELK_BINARY}, env_, stdout_path(), home_ / "stderr.txt");
    ASSERT_GT(pid_, 0);
    page_ = page_address(0);
    ASSERT_TRUE(page_) << read(stdout_path()) << read(home_ / "stderr.txt");
    ASSERT_TRUE(wait_until([&] { return read(log_path()).find(", Fenster)") != std::string::npos; }, 60s))
        << read(log_path());
    // xfwm4 leaves a window that maps late on a loaded host unfocused (no user action came with
    // it); a user would click it, the test asks the window manager for it as a pager does.
    ASSERT_TRUE(wait_until([&] {
      if (window_active()) return true;
      // The search prints the window; a chained command after "--pid" would be read as a name
      // pattern, so the activation is a call of its own.
      pid_t p = spawn({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid_)}, env_,
                      home_ / "xdotool-search.txt");
      if (p > 0) (void)testing::wait_exit(p, 20s);
      std::istringstream found(read(home_ / "xdotool-search.txt"));
      for (std::string id; found >> id;) {
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        p = spawn({"xdotool", "windowactivate", id}, env_, home_ / "xdotool.txt");
        if (p > 0) (void)testing::wait_exit(p, 20s);
      }
      return wait_until([&] { return window_active(); }, 5s);
    }, 240s)) << "the window never became the active one: " << read(home_ / "xdotool.txt");
  }
  // Whether the window manager names the program's window as the active one.
  bool window_active() const {
    Atom active = XInternAtom(probe_, "_NET_ACTIVE_WINDOW", True);
    Atom pid_atom = XInternAtom(probe_, "_NET_WM_PID", True);
    if (active == 0 || pid_atom == 0) return false;
    auto card = [&](Window w, Atom prop, Atom type) -> std::optional<unsigned long> {
      Atom got;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      std::optional<unsigned long> out;
      if (XGetWindowProperty(probe_, w, prop, 0, 1, False, type, &got, &format, &n, &after, &data) == Success &&
          data && n == 1)
        out = *reinterpret_cast<unsigned long*>(data);
      if (data) XFree(data);
      return out;
    };
    auto w = card(DefaultRootWindow(probe_), active, XA_WINDOW);
    if (!w || *w == 0) return false;
    auto pid = card(static_cast<Window>(*w), pid_atom, XA_CARDINAL);
    return pid && static_cast<pid_t>(*pid) == pid_;
  }
  void press(const std::string& keys) {
    pid_t p = spawn({"xdotool", "key", keys}, env_, home_ / "xdotool.txt");
    ASSERT_GT(p, 0) << "xdotool is required (installed by the set-up)";
    EXPECT_EQ(testing::wait_exit(p, 20s), 0) << read(home_ / "xdotool.txt");
  }
  // Whether the window got a "desktop-key" event for `code` going down (or up).
  bool key_event(const EventReader& events, const std::string& code, bool down) const {
    for (const auto& e : testing::stream_events(events.received(), "desktop-key"))
      if (e.value("code", "") == code && e.value("down", !down) == down) return true;
    return false;
  }
  std::string log() const { return read(log_path()); }

  std::string display_;
  Display* probe_ = nullptr;
  pid_t pid_ = -1;
  std::optional<Page> page_;
};

// With capture on and the window in front, the keys the window manager keeps for itself reach the
// sandbox desktop as "desktop-key" events, in both directions; the stop hotkey still stops while
// the window holds the keyboard; with capture off the window manager has its keys back.
TEST_F(KeyCaptureProcess, AltTabAndAltSpaceReachTheDesktopUnderXfwm4) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  EventReader events(*page_, {{"X-Velk-Token", page_->token}});
  ASSERT_TRUE(wait_until([&] { return events.seen(": connected\n\n"); }));
  testing::invoke(*page_, "set_key_capture", {{"on", true}});
  EXPECT_TRUE(wait_until([&] { return log().find("[VELK][KEYS] Tastenfang: die Tastatur gehört dem Fenster") != std::string::npos; }, 60s))
      << log();

  struct Case {
    const char* keys;
    const char* code;
  } cases[] = {{"alt+Tab", "Tab"}, {"alt+space", "Space"}, {"alt+F4", "F4"}, {"super", "MetaLeft"}, {"ctrl+Escape", "Escape"}};
  for (const Case& c : cases) {
    press(c.keys);
    EXPECT_TRUE(wait_until([&] { return key_event(events, c.code, true) && key_event(events, c.code, false); }, 30s))
        << c.keys << "\n" << events.received() << "\n" << log();
  }
  // Other keys are the page's: they are typed, not sent on as captured keys.
  press("a");
  press("alt+space");
  ASSERT_TRUE(wait_until([&] { return testing::stream_events(events.received(), "desktop-key").size() == 12u; }, 30s))
      << events.received();
  for (const auto& e : testing::stream_events(events.received(), "desktop-key")) EXPECT_NE(e.value("code", ""), "KeyA");

  // The stop hotkey, which the window's hold on the keyboard keeps from its own grab, stops all the
  // same, and gives the keyboard back.
  press("ctrl+alt+Pause");
  ASSERT_TRUE(wait_until([&] { return log().find("[VELK][STOP] Notstopp per Tastenkürzel") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(wait_until([&] { return key_held_by_another(probe_, XK_Tab, Mod1Mask); }, 30s))
      << "the window manager has Alt+Tab again";
}

// Another program holds the keyboard: the window cannot take it. The log and the window say which
// keys stay with the desktop and why.
TEST_F(KeyCaptureProcess, KeysThatCannotBeTakenAreLoggedAndShown) {
  // The other program takes the keyboard once the window is in front: a grab held while the window
  // maps stands in the way of its activation on a loaded host.
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_EQ(XGrabKeyboard(probe_, DefaultRootWindow(probe_), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(probe_, False);
  EventReader events(*page_, {{"X-Velk-Token", page_->token}});
  ASSERT_TRUE(wait_until([&] { return events.seen(": connected\n\n"); }));
  testing::invoke(*page_, "set_key_capture", {{"on", true}});
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : testing::stream_events(events.received(), "desktop-event"))
      if (e.value("kind", "") == "keys") return true;
    return false;
  }, 60s)) << events.received() << "\n" << log();
  json shown;
  for (const auto& e : testing::stream_events(events.received(), "desktop-event"))
    if (e.value("kind", "") == "keys") shown = e;
  EXPECT_EQ(shown["taken"], false) << shown.dump();
  EXPECT_EQ(shown["refused"], (json{"Super", "Super (right)", "Alt+F4", "Alt+Tab", "Alt+Esc", "Ctrl+Esc", "Alt+Space"}));
  EXPECT_EQ(shown["reason"], "another program holds the keyboard");
  EXPECT_NE(log().find("[VELK][KEYS] Tastenfang: Super, Super (right), Alt+F4, Alt+Tab, Alt+Esc, Ctrl+Esc, Alt+Space "
                       "bleiben beim Fenstermanager (another program holds the keyboard)"),
            std::string::npos)
      << log();
  XUngrabKeyboard(probe_, CurrentTime);
  XSync(probe_, False);
}

}  // namespace
}  // namespace velk::app
