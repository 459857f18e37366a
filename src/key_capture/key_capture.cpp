/*
 * Runs two keyboard services: stop hotkeys that call an action, and a capture that takes desktop
 * shortcuts such as Alt+Tab while a window of this process is active and emits them as events. The
 * hotkey thread starts once an action and a list are set, and it is replaced when the list
 * changes. The capture thread starts with the first switch-on and then follows a flag and the
 * active window. It takes the keys through the window's own grab if one is set, else by grabs on
 * the root window. While the window holds the keyboard, it passes its keys to window_key, which
 * checks the stop hotkeys first.
 */
#include "key_capture/key_capture.hpp"

#include <algorithm>

#include <fcntl.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/events.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"

namespace velk::key_capture {
namespace {

std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// Expects a lower-case name and gives the Windows key code: "f1" is 111 + 1 = 112, "s" is 115 - 32
// = 83, and "0" is its character code 48. "f25" is refused at once, while a lone "f" is too short
// for the function keys and counts as the letter.
std::optional<std::uint32_t> key_code(const std::string& n) {
  if (n.size() >= 2 && n[0] == 'f' && n.find_first_not_of("0123456789", 1) == std::string::npos && n.size() <= 3) {
    int v = std::atoi(n.c_str() + 1);
    if (v >= 1 && v <= 24) return 111 + v;
    return std::nullopt;
  }
  static const std::pair<const char*, std::uint32_t> kNames[] = {
      {"esc", 27},   {"escape", 27}, {"end", 35},        {"ende", 35},    {"home", 36},      {"pos1", 36},
      {"del", 46},   {"delete", 46}, {"entf", 46},       {"insert", 45},  {"einfg", 45},     {"pause", 19},
      {"break", 19}, {"space", 32},  {"leertaste", 32}, {"backspace", 8}, {"rollen", 145},   {"scrolllock", 145}};
  for (auto [name, code] : kNames) {
    if (n == name) return code;
  }
  if (n.size() == 1 && n[0] >= 'a' && n[0] <= 'z') return static_cast<std::uint32_t>(n[0] - 32);
  if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return static_cast<std::uint32_t>(n[0]);
  return std::nullopt;
}

// The X keysym of a Windows key code.
KeySym keysym_of(std::uint32_t vk) {
  if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
  // Letters give the lower-case keysym, the one a key has without Shift. window_key compares
  // against it, so its caller must pass the unshifted keysym even while Shift is held.
  if (vk >= 65 && vk <= 90) return XK_a + (vk - 65);
  if (vk >= 48 && vk <= 57) return XK_0 + (vk - 48);
  switch (vk) {
    case 27: return XK_Escape;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 46: return XK_Delete;
    case 45: return XK_Insert;
    case 19: return XK_Pause;
    case 32: return XK_space;
    case 8: return XK_BackSpace;
    case 145: return XK_Scroll_Lock;
    case 9: return XK_Tab;
    case 115: return XK_F4;
    case 91: return XK_Super_L;
    case 92: return XK_Super_R;
  }
  return NoSymbol;
}

// Bit 1 is Alt, 2 Ctrl, 4 Shift and 8 Super, as parse_hotkey sets them. Ctrl+Alt is 3 and becomes
// ControlMask | Mod1Mask = 12.
unsigned x_mods(std::uint32_t mods) {
  unsigned m = 0;
  if (mods & 1) m |= Mod1Mask;
  if (mods & 2) m |= ControlMask;
  if (mods & 4) m |= ShiftMask;
  if (mods & 8) m |= Mod4Mask;
  return m;
}

// Every grab is made with and without Caps Lock and Num Lock, which X counts as modifiers.
constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Set by the error handler on the thread whose request failed: each X thread has its own
// connection and reads its own errors when it syncs.
thread_local bool t_grab_failed = false;
// The handler holds for the whole process, while the flag it sets belongs to the thread. It also
// keeps Xlib's default handler from ending the process, for example when a window vanishes while
// its properties are read.
int on_x_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) t_grab_failed = true;
  return 0;
}

bool g_no_display_logged = false;
std::mutex g_log_mutex;
// Both X threads can get here; the message is written once per process.
void log_no_display() {
  std::lock_guard lock(g_log_mutex);
  if (g_no_display_logged) return;
  g_no_display_logged = true;
  util::log("KEYS", "Kein Bildschirm des Benutzers: Notstopp-Tastenkürzel und Tastenfang sind aus");
}

// One thread that owns an X connection, stopped through a pipe.
struct XThread {
  // The thread polls wake[0]; the destructor writes to wake[1].
  int wake[2] = {-1, -1};
  std::jthread thread;
  // Asks the thread to stop, waits for it, and only then closes the pipe, because the thread polls
  // wake[0] until it ends.
  ~XThread() {
    if (wake[1] >= 0) {
      char c = 'q';
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

// Waits for X events or the stop pipe; false when asked to stop.
bool wait_x(Display* dpy, int stop_fd, int ms) {
  // With events waiting the stop pipe is not looked at; the caller empties the queue first and the
  // next call sees the stop.
  if (XPending(dpy)) return true;
  pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  ::poll(p, 2, ms);
  // A timeout or an interrupted poll also answers true, so the caller must check again whether
  // there are events.
  return !(p[1].revents & POLLIN);
}

// ---- hotkeys --------------------------------------------------------------------------------------

struct HotkeyState {
  std::mutex mutex;
  std::function<void()> stop_action;
  std::vector<Hotkey> configured;
  // None until the first start. An empty list means the hotkeys were set to nothing and no thread
  // runs.
  std::optional<std::vector<Hotkey>> running;
  std::unique_ptr<XThread> thread;
};
HotkeyState& hotkeys() {
  // Never destroyed, so it stays valid for threads that still run while the process shuts down.
  static HotkeyState* s = new HotkeyState();
  return *s;
}

// Works on its own copies of the list and the action and needs no lock. The action runs on this
// thread, which a restart joins while holding the hotkey mutex, so the action must not call
// functions that take that mutex.
void hotkey_body(std::vector<Hotkey> list, std::function<void()> action, int stop_fd) {
  const char* name = std::getenv("DISPLAY");
  Display* dpy = name && *name ? XOpenDisplay(nullptr) : nullptr;
  if (!dpy) {
    log_no_display();
    return;
  }
  XSetErrorHandler(on_x_error);
  Window root = DefaultRootWindow(dpy);
  std::vector<std::pair<KeyCode, unsigned>> grabbed;
  for (auto [mods, vk] : list) {
    KeyCode code = XKeysymToKeycode(dpy, keysym_of(vk));
    if (code == 0) {
      util::logf("STOP", "Taste {:#x}+{:#x} ist von einem anderen Programm belegt", mods, vk);
      continue;
    }
    // Cleared and synced for each key, so that a refusal is tied to the key that caused it and the
    // others stay grabbed.
    t_grab_failed = false;
    for (unsigned lock : kLockMasks) XGrabKey(dpy, code, x_mods(mods) | lock, root, True, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    if (t_grab_failed) {
      util::logf("STOP", "Taste {:#x}+{:#x} ist von einem anderen Programm belegt", mods, vk);
      // A refusal may concern just one of the four lock variants; the rest are given back.
      for (unsigned lock : kLockMasks) XUngrabKey(dpy, code, x_mods(mods) | lock, root);
      continue;
    }
    grabbed.emplace_back(code, x_mods(mods));
  }
  // The grabs alone deliver the hotkeys; the root window's own key events (every key typed while
  // no window has the focus) must never stop anything.
  XSync(dpy, False);
  std::string ready;
  for (auto [mods, vk] : list) ready += fmt::format("{}{:#x}+{:#x}", ready.empty() ? "" : ", ", mods, vk);
  util::logf("STOP", "Notstopp-Tastenkürzel bereit ({} von {}): {}", grabbed.size(), list.size(), ready);
  while (wait_x(dpy, stop_fd, 1000)) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != KeyPress) continue;
      // Lock keys and mouse buttons do not count, but the four real modifiers must match exactly.
      const unsigned held = ev.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
      for (auto [code, mods] : grabbed) {
        if (ev.xkey.keycode != code || held != mods) continue;
        util::log("STOP", "Notstopp per Tastenkürzel");
        if (action) action();
        // One press calls the action once, even if two entries share the same key and modifiers.
        break;
      }
    }
  }
  for (auto [code, mods] : grabbed) {
    for (unsigned lock : kLockMasks) XUngrabKey(dpy, code, mods | lock, root);
  }
  XCloseDisplay(dpy);
}

// Under the hotkey mutex.
void start_emergency_hotkey_locked(HotkeyState& s) {
  if (!s.stop_action) return;
  if (s.running && *s.running == s.configured) return;
  // This must come before the new thread starts: until the old connection lets go, X would refuse
  // the new one the same keys.
  s.thread.reset();  // the old thread lets go of its grabs and ends
  if (!s.configured.empty()) {
    auto t = std::make_unique<XThread>();
    if (::pipe2(t->wake, O_CLOEXEC) == 0) {
      // The descriptor stays open for as long as the thread runs, because XThread joins before it
      // closes the pipe.
      int fd = t->wake[0];
      t->thread = util::start_service_thread("hotkey", [keys = s.configured, action = s.stop_action, fd] {
        hotkey_body(keys, action, fd);
      });
      s.thread = std::move(t);
    }
  }
  s.running = s.configured;
}

// ---- key capture ----------------------------------------------------------------------------------

std::atomic<bool> g_capture{false};
std::once_flag g_capture_started;

struct Capturable {
  std::uint32_t vk;
  // Other modifiers are not part of the grab: Alt+Shift+Tab is not caught by the Alt+Tab entry on
  // the root window.
  unsigned mods;  // X modifiers that must be held
  const char* name;
};
constexpr Capturable kCapturable[] = {{91, 0, "Super"},           {92, 0, "Super (right)"},    {115, Mod1Mask, "Alt+F4"},
                                      {9, Mod1Mask, "Alt+Tab"},   {27, Mod1Mask, "Alt+Esc"},   {27, ControlMask, "Ctrl+Esc"},
                                      {32, Mod1Mask, "Alt+Space"}};

// The Windows key code of a captured key's unshifted key symbol; 0 for any other key.
std::uint32_t vk_of(KeySym sym) {
  return sym == XK_Super_L ? 91 : sym == XK_Super_R ? 92 : sym == XK_F4 ? 115 : sym == XK_Tab ? 9
         : sym == XK_Escape ? 27 : sym == XK_space ? 32 : 0;
}

// Reads the active window from the root window's properties and compares that window's process id
// with our own. A missing atom, property or window counts as not active. The error handler must be
// installed before, since the window can close between the two requests.
bool own_window_active(Display* dpy) {
  // With True the atom is looked up but not created; None means nobody on this display has used it
  // yet.
  Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (active == None || pid_atom == None) return false;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                         &data) != Success || !data || n == 0) {
    if (data) XFree(data);
    return false;
  }
  // Xlib returns 32-bit property items as longs, which is why the data is read as Window here and
  // as unsigned long below. The value is copied out before the buffer is freed.
  Window w = *reinterpret_cast<Window*>(data);
  XFree(data);
  data = nullptr;
  if (w == None) return false;
  bool ours = false;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1) {
    ours = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == ::getpid();
  }
  if (data) XFree(data);
  return ours;
}

void emit_key(std::uint32_t keysym, const char* code, bool down) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["keysym"] = keysym;
  o["code"] = code;
  o["down"] = down;
  events::emit("desktop-key", nlohmann::json(o));
}

// Tells the log and the window which keys capture holds now, and which stay with the desktop.
void report_keys(bool taken, const std::vector<std::string>& refused, const std::string& reason) {
  std::string names;
  for (const auto& n : refused) names += (names.empty() ? "" : ", ") + n;
  if (refused.empty()) {
    if (taken) util::log("KEYS", "Tastenfang: die Tastatur gehört dem Fenster");
  } else {
    util::logf("KEYS", "Tastenfang: {} bleiben beim Fenstermanager ({})", names, reason);
  }
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "keys";
  // Counts as taken only if no key was refused. With "Super" and "Alt+Tab" refused, `taken` is
  // false even though the other grabs hold, and `refused` names the two.
  o["taken"] = taken && refused.empty();
  o["refused"] = refused;
  o["reason"] = reason;
  events::emit("desktop-event", nlohmann::json(o));
}

// The window's grab and the keys it captured (held by the window's own thread).
struct WindowSide {
  std::mutex mutex;
  WindowGrab grab;
  // Separate from the capture thread's tracker, which follows only the keys that arrive through
  // the root grabs.
  CaptureTracker tracker;
};
WindowSide& window_side() {
  static WindowSide* w = new WindowSide();
  return *w;
}
// Returns a copy, so the grab is called without the mutex held and may itself lead to window_key
// or set_window_grab.
WindowGrab window_grab() {
  std::lock_guard lock(window_side().mutex);
  return window_side().grab;
}
// The tracker is emptied under the mutex and the events go out after it. A second call finds
// nothing held and emits nothing, so the capture thread and release_keys can both call it.
void release_window_keys() {
  std::vector<KeyEvent> up;
  {
    std::lock_guard lock(window_side().mutex);
    up = window_side().tracker.release_all();
  }
  for (const auto& k : up) emit_key(k.keysym, k.code, false);
}

// Without a window of ours to hold the keyboard: each key grabbed on the root window. A key the
// window manager already holds refuses the grab (BadAccess); its name is in the answer.
std::vector<std::string> grab_root_keys(Display* dpy, bool take) {
  Window root = DefaultRootWindow(dpy);
  std::vector<std::string> refused;
  for (const auto& c : kCapturable) {
    KeyCode code = XKeysymToKeycode(dpy, keysym_of(c.vk));
    if (code == 0) {
      // A key this keyboard does not have is reported like one the window manager holds.
      if (take) refused.emplace_back(c.name);
      continue;
    }
    t_grab_failed = false;
    for (unsigned lock : kLockMasks) {
      if (take) {
        XGrabKey(dpy, code, c.mods | lock, root, True, GrabModeAsync, GrabModeAsync);
      } else {
        XUngrabKey(dpy, code, c.mods | lock, root);
      }
    }
    XSync(dpy, False);
    // Only the refused key is given back; the loop goes on and the other keys stay taken.
    if (take && t_grab_failed) {
      refused.emplace_back(c.name);
      // The lock variants that did succeed are given back: a half-taken key helps nobody.
      for (unsigned lock : kLockMasks) XUngrabKey(dpy, code, c.mods | lock, root);
      XSync(dpy, False);
    }
  }
  return refused;
}

std::vector<std::string> all_key_names() {
  std::vector<std::string> out;
  for (const auto& c : kCapturable) out.emplace_back(c.name);
  return out;
}

// Runs until the process ends once the display is open. Each round compares what should be held
// with what is held, switches if they differ, then passes on the key events that have arrived.
void capture_body() {
  const char* name = std::getenv("DISPLAY");
  Display* dpy = name && *name ? XOpenDisplay(nullptr) : nullptr;
  if (!dpy) {
    log_no_display();
    return;
  }
  XSetErrorHandler(on_x_error);
  bool grabbed = false;
  // Remembers how the keys were taken, because a window grab may be set or removed while capture
  // is on and the release has to go the same way.
  bool by_window = false;
  CaptureTracker tracker;
  for (;;) {
    const bool want = g_capture.load() && own_window_active(dpy);
    if (want != grabbed) {
      // Keys still down when capture ends go up on the desktop too.
      if (!want) {
        // The desktop would otherwise keep these keys pressed, as their release may no longer
        // reach this connection.
        for (const auto& k : tracker.release_all()) emit_key(k.keysym, k.code, false);
        if (by_window) {
          if (auto grab = window_grab()) (void)grab(false);
          release_window_keys();
        } else {
          (void)grab_root_keys(dpy, false);
        }
        by_window = false;
      } else if (auto grab = window_grab()) {
        by_window = true;
        auto taken = grab(true);
        if (taken) {
          report_keys(true, {}, "");
        } else {
          report_keys(false, all_key_names(), taken.error());
        }
      } else {
        auto refused = grab_root_keys(dpy, true);
        report_keys(true, refused, refused.empty() ? "" : "the window manager holds them");
      }
      // Set even after a refusal, so the refusal is reported once. The next try comes after
      // capture was switched off or the window lost its place as the active one.
      grabbed = want;
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    // The 200 ms limit bounds how late a change of the flag or of the active window is noticed, as
    // neither wakes this poll.
    if (!XPending(dpy)) ::poll(&p, 1, 200);
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      // Reads the symbol without Shift. With Shift held the Tab key usually gives a different
      // symbol, which vk_of would not know.
      KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(ev.xkey.keycode), 0, 0);
      auto key = tracker.on_key(ev.xkey.keycode, vk_of(sym), ev.xkey.state & Mod1Mask, ev.xkey.state & ControlMask,
                                ev.xkey.state & ShiftMask, ev.type == KeyPress);
      if (!key) continue;
      emit_key(key->keysym, key->code, key->down);
    }
  }
}

}  // namespace

// Decides which keys belong to the capture: the Super keys always, F4, Tab and Space only with
// Alt, and Escape with Alt or with Ctrl but no Shift. Ctrl+Shift+Esc therefore stays with the
// desktop unless Alt is held too.
std::optional<CapturedKey> captured_key(std::uint32_t vk, bool alt, bool ctrl, bool shift) {
  switch (vk) {
    case 91: return CapturedKey{0xFFEB, "MetaLeft"};
    case 92: return CapturedKey{0xFFEC, "MetaRight"};
    case 115: if (alt) return CapturedKey{0xFFC1, "F4"}; break;
    case 9: if (alt) return CapturedKey{0xFF09, "Tab"}; break;
    case 27: if (alt || (ctrl && !shift)) return CapturedKey{0xFF1B, "Escape"}; break;
    case 32: if (alt) return CapturedKey{0x20, "Space"}; break;
  }
  return std::nullopt;
}

// Pairs each release with its press by keycode, so that a key sent down also goes up when the
// modifiers have changed in between.
std::optional<KeyEvent> CaptureTracker::on_key(std::uint32_t keycode, std::uint32_t vk, bool alt, bool ctrl, bool shift,
                                               bool down) {
  auto held = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == keycode; });
  if (down) {
    auto key = captured_key(vk, alt, ctrl, shift);
    if (!key) return std::nullopt;
    // Auto-repeat sends further presses: each is passed on as another down, but the key is
    // remembered once.
    if (held == held_.end()) held_.emplace_back(keycode, *key);
    return KeyEvent{key->keysym, key->code, true};
  }
  // With Alt+Tab, Alt may be let go first. The Tab release then arrives without Alt and would not
  // count as captured; the remembered entry still gives the "Tab" up.
  if (held != held_.end()) {
    const CapturedKey key = held->second;
    held_.erase(held);
    return KeyEvent{key.keysym, key.code, false};
  }
  // A release without a remembered press, for instance after release_all, is judged by the
  // modifiers held now.
  auto key = captured_key(vk, alt, ctrl, shift);
  if (!key) return std::nullopt;
  return KeyEvent{key->keysym, key->code, false};
}

std::vector<KeyEvent> CaptureTracker::release_all() {
  std::vector<KeyEvent> out;
  for (const auto& [code, key] : held_) out.push_back({key.keysym, key.code, false});
  held_.clear();
  return out;
}

// Reads "Ctrl+Alt+Pause" as the modifiers 2 | 1 = 3 and the key 19. Order and case do not matter.
// A second key or an unknown word refuses the text.
std::optional<Hotkey> parse_hotkey(std::string_view text) {
  std::uint32_t mods = 0;
  std::optional<std::uint32_t> key;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('+', at);
    if (end == std::string_view::npos) end = text.size();
    std::string part = util::lower_ascii(trim(text.substr(at, end - at)));
    at = end + 1;
    if (part.empty()) {
      if (end == text.size()) break;
      // Empty parts are passed over, so "Ctrl++Alt+S" reads like "Ctrl+Alt+S".
      continue;
    }
    if (part == "alt") mods |= 1;
    else if (part == "ctrl" || part == "strg" || part == "control") mods |= 2;
    else if (part == "shift" || part == "umschalt") mods |= 4;
    else if (part == "win" || part == "meta" || part == "super") mods |= 8;
    else {
      auto code = key_code(part);
      if (!code || key) return std::nullopt;
      key = code;
    }
    if (end == text.size()) break;
  }
  if (!key) return std::nullopt;
  int count = 0;
  for (std::uint32_t bit : {1u, 2u, 4u, 8u}) count += (mods & bit) ? 1 : 0;
  // At least two modifiers are required: "Ctrl+S" has one and is refused, which keeps ordinary
  // shortcuts from triggering the stop.
  if (count < 2) return std::nullopt;
  return Hotkey{mods, *key};
}

std::vector<std::string> default_hotkey() { return {"Ctrl+Alt+Pause", "Ctrl+Alt+Shift+S"}; }

void start_hotkey_at_setup(std::function<void()> stop_action) {
  HotkeyState& s = hotkeys();
  std::lock_guard lock(s.mutex);
  s.stop_action = std::move(stop_action);
  start_emergency_hotkey_locked(s);
}

// Texts that cannot be read are left out without a message. If none remains, the list is empty and
// the running thread ends.
void restart_hotkey(const std::vector<std::string>& texts) {
  HotkeyState& s = hotkeys();
  std::lock_guard lock(s.mutex);
  std::vector<Hotkey> list;
  for (const auto& t : texts) {
    auto k = parse_hotkey(t);
    if (!k) continue;
    // Compared after parsing, so "Strg+Alt+S" right after "Ctrl+Alt+S" is dropped. Only the entry
    // just before is looked at.
    if (!list.empty() && list.back() == *k) continue;
    list.push_back(*k);
  }
  s.configured = std::move(list);
  start_emergency_hotkey_locked(s);
}

// Gives the list of the last start, including keys whose grab was refused; empty before the first
// start.
std::vector<Hotkey> running_hotkeys() {
  HotkeyState& s = hotkeys();
  std::lock_guard lock(s.mutex);
  return s.running.value_or(std::vector<Hotkey>{});
}

void set_capture(bool on) {
  g_capture.store(on);
  // The thread is started once and detached; later calls only change the flag. Switching off takes
  // effect at the thread's next look.
  if (on) std::call_once(g_capture_started, [] { util::start_service_thread("key capture", capture_body).detach(); });
}

void release_keys() {
  // Cleared first, so the capture thread does not find the flag still on and take the keyboard
  // again after the release.
  g_capture.store(false);
  // The stop gives the keyboard back at once rather than at the capture thread's next look.
  if (auto grab = window_grab()) (void)grab(false);
  release_window_keys();
}

void set_window_grab(WindowGrab grab) {
  std::lock_guard lock(window_side().mutex);
  window_side().grab = std::move(grab);
}

// Answers true when the key was used here, either for the stop or as a captured key, and false
// when the window should treat it as ordinary input.
bool window_key(std::uint32_t keycode, std::uint32_t keysym, bool alt, bool ctrl, bool shift, bool super, bool down) {
  // The window holds the whole keyboard, so the stop hotkeys' grabs on the root window never see
  // their keys now: the window runs the stop itself.
  if (down) {
    // The same bits as in a parsed hotkey, so Ctrl+Alt gives 3 and can be compared directly.
    const std::uint32_t held = (alt ? 1u : 0u) | (ctrl ? 2u : 0u) | (shift ? 4u : 0u) | (super ? 8u : 0u);
    // Copied under the mutex and called after it is released, so a slow stop does not block a
    // restart of the hotkeys.
    std::function<void()> stop;
    {
      HotkeyState& h = hotkeys();
      std::lock_guard lock(h.mutex);
      for (const auto& [mods, vk] : h.running.value_or(std::vector<Hotkey>{})) {
        if (mods == held && static_cast<std::uint32_t>(keysym_of(vk)) == keysym) stop = h.stop_action;
      }
    }
    if (stop) {
      util::log("STOP", "Notstopp per Tastenkürzel");
      stop();
      return true;
    }
  }
  std::optional<KeyEvent> key;
  {
    std::lock_guard lock(window_side().mutex);
    // Presses and releases both pass through the window's tracker, so release_window_keys knows
    // what is still down when capture ends.
    key = window_side().tracker.on_key(keycode, vk_of(static_cast<KeySym>(keysym)), alt, ctrl, shift, down);
  }
  if (!key) return false;
  emit_key(key->keysym, key->code, key->down);
  return true;
}

bool capture_on() { return g_capture.load(); }

}  // namespace velk::key_capture
