/*
 * Turns shortcut texts into key combinations and keeps one listener running that calls the
 * emergency-stop action when one of them is pressed. The action and the combinations arrive by
 * separate calls, in either order, and a listener starts once both are there. Both live in one
 * process-wide Capture whose lock is held while a listener is ended or started. The X11 backend
 * makes the grabs on the calling thread, then hands the display connection to a listener thread,
 * which waits on it and on an eventfd.
 */
#include "key_capture/hotkey.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "helpers/unicode.hpp"
#include "util/log.hpp"

namespace velk::key_capture {
namespace {

struct Capture {
  std::mutex lock;                        // the slot and the configuration together
  std::shared_ptr<const Action> action;   // the slot
  std::vector<KeyCombo> combos;           // the configured combinations
  // Set only after a successful start. After a failed one it stays empty and the listener null, so
  // the next restart tries again even with the same combinations.
  std::vector<KeyCombo> running_combos;   // what the running listener registered
  std::unique_ptr<Listener> listener;
  Backend backend;
};

Capture& capture() {
  static Capture c;
  return c;
}

// Called with the lock held.
void start_emergency_hotkey(Capture& c) {
  // Combinations set before the hand-over stay stored and are used once the action arrives.
  if (!c.action) return;
  // The comparison covers the order too: the same combinations listed differently restart the
  // listener.
  if (c.listener && c.running_combos == c.combos) return;
  // Destroying the listener joins its thread while the caller holds the lock, so the action must
  // not call back into functions that take this lock. The old grabs must also be gone before the
  // new ones are asked for, or X would refuse them as taken.
  c.listener.reset();  // ends the earlier thread
  c.running_combos.clear();
  if (c.combos.empty()) return;
  // The thread keeps its own reference: an action replaced later is never called by it again,
  // because a replacement restarts the listener.
  std::shared_ptr<const Action> action = c.action;
  std::string why;
  Backend backend = c.backend ? c.backend : x11_backend();
  c.listener = backend(c.combos, [action] { (*action)(); }, why);
  if (!c.listener) {
    util::logf("KEYS", "Not-Aus-Tastenkürzel nicht registriert: {}", why);
    return;
  }
  c.running_combos = c.combos;
}

std::vector<KeyCombo> parse_all(const std::vector<std::string>& shortcuts) {
  std::vector<KeyCombo> out;
  for (const auto& s : shortcuts) {
    // A text that cannot be read is logged and left out; the others still take effect.
    if (auto combo = parse_combo(s)) out.push_back(*combo);
    else util::logf("KEYS", "Tastenkürzel nicht verstanden: {}", s);
  }
  return out;
}

// ---- X11 ----------------------------------------------------------------------------------

class X11Listener final : public Listener {
 public:
  X11Listener(Display* display, int wake, std::vector<std::pair<KeyCode, unsigned>> grabs, std::function<void()> pressed)
      : display_(display), wake_(wake), grabs_(std::move(grabs)), pressed_(std::move(pressed)) {
    // Started in the body, when the members that run() reads are already set.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the eventfd wakes the thread out of its endless poll, the join waits until
  // it has stopped using the display, and only then are the connection and the descriptor closed.
  // Closing the connection also ends its grabs.
  ~X11Listener() override {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    XCloseDisplay(display_);
    ::close(wake_);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "velk-emergency-stop");
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      // Events that Xlib has already read into its queue no longer make the socket readable, so
      // the queue is emptied before poll may block.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress) continue;
        // Lock keys and mouse buttons are masked out. With Num Lock on, Ctrl+Alt arrives as 4 + 8
        // + 16 = 28 and becomes 12, the value stored for the grab. The match is exact: an
        // additional Shift makes it a different combination.
        const unsigned state = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        for (const auto& [code, mods] : grabs_)
          if (code == event.xkey.keycode && mods == state) pressed_();
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A poll interrupted by a signal just starts the loop again.
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) return;
    }
  }

  Display* display_;
  int wake_;
  std::vector<std::pair<KeyCode, unsigned>> grabs_;
  std::function<void()> pressed_;
  std::thread thread_;
};

std::atomic<bool> g_grab_failed{false};
// Xlib's default handler ends the process on a protocol error. This one lets it go on and notes
// BadAccess, the answer to a grab that another client already holds.
int on_x_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_grab_failed = true;
  return 0;
}

unsigned x_modifiers(unsigned mods) {
  unsigned m = 0;
  if (mods & kCtrl) m |= ControlMask;
  if (mods & kAlt) m |= Mod1Mask;
  if (mods & kShift) m |= ShiftMask;
  if (mods & kSuper) m |= Mod4Mask;
  return m;
}

}  // namespace

// Splits at "+" and takes the words in any order, case and surrounding blanks aside. " strg + alt
// + entf " gives kCtrl | kAlt = 3 with the key "Delete". An empty word, as in "ctrl++", refuses
// the whole text.
std::optional<KeyCombo> parse_combo(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kNamed = {{
      {"esc", "Escape"},     {"escape", "Escape"},  {"end", "End"},         {"ende", "End"},
      {"home", "Home"},      {"pos1", "Home"},      {"del", "Delete"},      {"delete", "Delete"},
      {"entf", "Delete"},    {"insert", "Insert"},  {"einfg", "Insert"},    {"pause", "Pause"},
      {"break", "Pause"},    {"space", "space"},    {"leertaste", "space"}, {"backspace", "BackSpace"},
      {"rollen", "Scroll_Lock"}, {"scrolllock", "Scroll_Lock"}, {"tab", "Tab"}, {"enter", "Return"},
      {"return", "Return"},  {"f", ""},
  }};
  KeyCombo combo;
  for (auto raw : helpers::split_on(text, "+")) {
    std::string word = helpers::to_lower(helpers::trim(raw));
    if (word.empty()) return std::nullopt;
    if (word == "ctrl" || word == "strg" || word == "control") combo.modifiers |= kCtrl;
    else if (word == "alt" || word == "altgr" || word == "option") combo.modifiers |= kAlt;
    else if (word == "shift" || word == "umschalt") combo.modifiers |= kShift;
    else if (word == "win" || word == "super" || word == "meta" || word == "cmd") combo.modifiers |= kSuper;
    else {
      if (!combo.key.empty()) return std::nullopt;  // two keys
      if (word.size() == 1 && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= '0' && word[0] <= '9'))) {
        combo.key = std::string(1, word[0] >= 'a' ? char(word[0] - 'a' + 'A') : word[0]);
      } else if (word.size() >= 2 && word[0] == 'f' && word.find_first_not_of("0123456789", 1) == std::string::npos &&
                 std::stoi(word.substr(1)) >= 1 && std::stoi(word.substr(1)) <= 24) {
        // "f12" becomes "F12". "f25" fails the range test, is not found among the names below
        // either, and so gives no combination.
        combo.key = "F" + word.substr(1);
      } else {
        for (const auto& [name, sym] : kNamed)
          if (name == word && !sym.empty()) combo.key = sym;
        if (combo.key.empty()) return std::nullopt;
      }
    }
  }
  if (combo.key.empty()) return std::nullopt;
  return combo;
}

Backend x11_backend() {
  return [](const std::vector<KeyCombo>& combos, std::function<void()> pressed,
            std::string& why) -> std::unique_ptr<Listener> {
    static std::once_flag threads_once;
    // Xlib's locking has to be set up before the display is opened, because the connection is used
    // on this thread first and on the listener's later.
    std::call_once(threads_once, [] { XInitThreads(); });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      why = "no X display";
      return nullptr;
    }
    const Window root = DefaultRootWindow(display);
    auto previous = XSetErrorHandler(on_x_error);
    g_grab_failed = false;
    std::vector<std::pair<KeyCode, unsigned>> grabs;
    for (const auto& c : combos) {
      KeySym sym = XStringToKeysym(c.key.c_str());
      KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
      // A key that this keyboard lacks is skipped, and the other combinations can still work.
      if (code == 0) continue;
      const unsigned mods = x_modifiers(c.modifiers);
      // The same grab with Caps Lock and Num Lock in every state.
      for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(display, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
      // Stored without the lock bits, because run() masks them out of the event before comparing.
      grabs.emplace_back(code, mods);
    }
    // Errors come back asynchronously. The sync waits for the answers to all grabs, so the flag is
    // complete before it is read and the handler is still in place when they arrive.
    XSync(display, False);
    XSetErrorHandler(previous);
    // One refused grab gives up the whole set; closing the connection returns the grabs that did
    // succeed.
    if (grabs.empty() || g_grab_failed) {
      why = grabs.empty() ? "the keys are unknown on this display" : "another program holds the key combination";
      XCloseDisplay(display);
      return nullptr;
    }
    XSelectInput(display, root, KeyPressMask);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      why = "eventfd failed";
      XCloseDisplay(display);
      return nullptr;
    }
    // From here the listener owns the display and the eventfd and closes both.
    return std::make_unique<X11Listener>(display, wake, std::move(grabs), std::move(pressed));
  };
}

void set_backend(Backend backend) {
  auto& c = capture();
  std::lock_guard lock(c.lock);
  // Only stored: a running listener stays as it is until the next start.
  c.backend = std::move(backend);
}

void start_hotkey_at_setup(Action action) {
  auto& c = capture();
  std::lock_guard lock(c.lock);
  // An empty action clears the slot, and the start below then returns without a listener.
  c.action = action ? std::make_shared<const Action>(std::move(action)) : nullptr;
  // A new action always gets a listener of its own, so the old one is never called again.
  c.listener.reset();
  c.running_combos.clear();
  start_emergency_hotkey(c);
}

void restart_hotkey(const std::vector<std::string>& shortcuts) {
  auto& c = capture();
  std::lock_guard lock(c.lock);
  c.combos = parse_all(shortcuts);
  start_emergency_hotkey(c);
}

bool hotkey_running() {
  auto& c = capture();
  std::lock_guard lock(c.lock);
  return c.listener != nullptr;
}

}  // namespace velk::key_capture
