#include "gui/shell.hpp"
#include "gui/shell_window.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "i18n/i18n.hpp"
#include "key_capture/key_capture.hpp"
#include "platform/autostart.hpp"
#include "util/log.hpp"

#ifdef VELK_HAVE_GTK
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "gui/user_media.hpp"
#endif

namespace velk::gui {
namespace detail {

std::atomic<bool> g_quit_requested{false};
std::atomic<bool> g_gtk_running{false};
std::atomic<bool> g_have_tray{true};
#ifdef VELK_HAVE_GTK
GtkWidget* g_window = nullptr;
#endif

}  // namespace detail

using namespace detail;

namespace {

// request_quit() writes here; the headless loop waits on its read end.
int g_wake_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;
std::mutex g_reason_mutex;
std::string g_reason;  // first reason wins
const ShellOptions* g_options = nullptr;

void ensure_pipe() {
  std::call_once(g_pipe_once, [] {
    if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
  });
}

void wake() {
  if (g_wake_pipe[1] >= 0) {
    char c = 'q';
    [[maybe_unused]] auto n = ::write(g_wake_pipe[1], &c, 1);
  }
}

}  // namespace

void detail::set_reason(std::string reason) {
  std::lock_guard lock(g_reason_mutex);
  if (g_reason.empty()) g_reason = std::move(reason);
}

#ifdef VELK_HAVE_GTK
void detail::show_window_now() {
  if (!g_window) return;
  // Each step on its own: a failing one must not keep the others from running.
  gtk_window_deiconify(GTK_WINDOW(g_window));
  gtk_widget_show_all(g_window);
  gtk_window_present(GTK_WINDOW(g_window));
}
#endif

namespace {

std::string take_reason() {
  std::lock_guard lock(g_reason_mutex);
  return g_reason.empty() ? std::string("quit") : g_reason;
}

[[maybe_unused]] bool close_goes_to_tray() {
  return g_have_tray.load() && g_options && g_options->close_to_tray && g_options->close_to_tray();
}

#ifdef VELK_HAVE_GTK
GtkWidget* g_view = nullptr;
// The window's state as the last state event told it; read by facility commands off the loop.
std::atomic<unsigned> g_window_state{GDK_WINDOW_STATE_WITHDRAWN};

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  g_window_state.store(static_cast<unsigned>(event->new_window_state));
  return FALSE;
}

bool window_state_has(GdkWindowState flag) { return (g_window_state.load() & flag) != 0; }

// Moves the undecorated window with the pointer (the page's own title bar asks for it).
void begin_drag() {
  if (!g_window) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(g_window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(g_window), 1, x, y, GDK_CURRENT_TIME);
}
bool g_notify_ready = false;

gboolean end_loop(gpointer) {
  if (g_gtk_running.load()) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean on_quit_fd(gint fd, GIOCondition, gpointer) {
  set_reason(read_quit_signal(fd));
  g_quit_requested.store(true);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The window's close request: hide to the tray or quit, by the setting read now.
void close_request() {
  if (close_goes_to_tray()) {
    if (g_window) gtk_widget_hide(g_window);
    return;
  }
  ask_quit("window");
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer own_url) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's own handling
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && grants_user_media(uri, *static_cast<const std::string*>(own_url))) {
    webkit_permission_request_allow(request);
  } else {
    util::logf("MIC", "Mikrofon oder Kamera für {} abgelehnt", page_origin(uri ? uri : ""));
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

void guard_user_media(WebKitWebView* view, const std::string& front_end_url) {
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), new std::string(front_end_url),
                        [](gpointer url, GClosure*) { delete static_cast<std::string*>(url); }, GConnectFlags(0));
}

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  close_request();
  return TRUE;  // the window itself is never destroyed by a close request
}

std::optional<bool> system_theme_is_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  return prefer_dark != FALSE;
}

QuitReason run_gtk(const ShellOptions& options) {
  // From here on, work from other threads is queued to the loop (it runs once the loop starts).
  g_gtk_running = true;
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "VELK");
  gtk_widget_set_name(g_window, "main");
  gtk_window_set_role(GTK_WINDOW(g_window), "main");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 1280, 840);
  GdkGeometry hints{};
  hints.min_width = 980;
  hints.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(g_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The front end draws its own title bar.
  gtk_window_set_decorated(GTK_WINDOW(g_window), FALSE);
  gtk_window_set_position(GTK_WINDOW(g_window), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options.autostart_desktop) {
    std::string script(kBootFlagScript);
    WebKitUserScript* boot =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, boot);
    webkit_user_script_unref(boot);
  }
  g_view = webkit_web_view_new_with_user_content_manager(content);

  bool dark = window_background_is_dark(options.ui_theme, options.autostart_desktop, system_theme_is_dark());
  GdkRGBA colour{dark ? 0.0 : 1.0, dark ? 0.0 : 1.0, dark ? 0.0 : 1.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(g_view), &colour);

  // Dictation and talk mode record in the page: the front end's own origin gets the microphone and
  // camera without a prompt; any other page that asks is refused.
  guard_user_media(WEBKIT_WEB_VIEW(g_view), options.url);

  gtk_container_add(GTK_CONTAINER(g_window), g_view);
  g_signal_connect(g_window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(g_window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(g_window, "key-release-event", G_CALLBACK(on_key), nullptr);
  key_capture::set_window_grab(grab_keyboard);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), options.url.c_str());
  show_window_now();
  // Whoever started the program may open the same page elsewhere (a browser, a test).
  std::printf("VELK window page: %s\n", options.url.c_str());
  std::fflush(stdout);

  build_tray(options);
  g_notify_ready = notify_init("VELK");

  if (options.quit_signal_fd >= 0) g_unix_fd_add(options.quit_signal_fd, G_IO_IN, on_quit_fd, nullptr);
  if (options.on_ready) {
    g_idle_add(
        [](gpointer) -> gboolean {
          if (g_options && g_options->on_ready) g_options->on_ready();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  // A request that came before the loop ran ends it at once.
  if (g_quit_requested.load()) g_idle_add(end_loop, nullptr);
  gtk_main();
  // Read before the window goes: the exit steps ask whether the user quit with it in view.
  const bool shown = window_shown();
  g_gtk_running = false;
  key_capture::set_window_grab({});
  release_keyboard();

  // The exit steps run after this with the window already gone from the screen.
  gtk_widget_hide(g_window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return QuitReason{take_reason(), shown};
}
#endif

std::string redact_token(const std::string& url) {
  auto at = url.find("token=");
  if (at == std::string::npos) return url;
  auto end = url.find('&', at);
  return url.substr(0, at + 6) + "…" + (end == std::string::npos ? std::string() : url.substr(end));
}

QuitReason run_headless(const ShellOptions& options) {
  std::printf("%s\n", i18n::fill(i18n::text("headless_page").value_or("{0}"), {options.url}).c_str());
  std::fflush(stdout);
  // The token is a per-run secret: standard output shows it, the log file does not.
  util::logf("APP", "kein Fenster; Seitenadresse: {}", redact_token(options.url));
  if (options.on_ready) options.on_ready();
  while (!g_quit_requested.load()) {
    pollfd fds[2] = {{g_wake_pipe[0], POLLIN, 0}, {options.quit_signal_fd, POLLIN, 0}};
    int n = ::poll(fds, options.quit_signal_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) {
      util::logf("APP", "Warten auf das Beenden fehlgeschlagen: {}", strerror(errno));
      set_reason("wait failure");
      break;
    }
    if (options.quit_signal_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      set_reason(read_quit_signal(options.quit_signal_fd));
      break;
    }
    char buf[16];
    while (::read(g_wake_pipe[0], buf, sizeof buf) > 0) {
    }
  }
  return QuitReason{take_reason(), std::nullopt};
}

// The reason is consumed: a later run_shell (tests) starts afresh.
QuitReason finish(QuitReason reason) {
  std::lock_guard lock(g_reason_mutex);
  g_reason.clear();
  g_quit_requested.store(false);
  g_options = nullptr;
  return reason;
}

}  // namespace

bool has_display() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

std::string page_origin(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, std::min<std::size_t>(url.size(), 8)))
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::size_t start = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  if (start == 0) return {};
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string origin = lower.substr(0, start);
  for (char c : authority) origin += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return origin;
}

bool grants_user_media(std::string_view page_url, std::string_view front_end_url) {
  const std::string own = page_origin(front_end_url);
  return !own.empty() && page_origin(page_url) == own;
}

bool window_background_is_dark(const std::string& ui_theme, bool autostart_desktop,
                               std::optional<bool> system_theme_dark) {
  if (autostart_desktop) return true;
  if (ui_theme == "dark") return true;
  if (ui_theme == "light") return false;
  return system_theme_dark.value_or(true);
}

std::string read_quit_signal(int fd) {
  signalfd_siginfo info{};
  ssize_t n = -1;
  do {
    n = ::read(fd, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof info)) {
    if (const char* name = sigabbrev_np(static_cast<int>(info.ssi_signo))) return std::string("SIG") + name;
  }
  return "quit signal";
}

QuitReason run_shell(const ShellOptions& options) {
  g_options = &options;
  ensure_pipe();
#ifdef VELK_HAVE_GTK
  if (!options.headless && has_display()) {
    int argc = 0;
    char** argv = nullptr;
    // The window's class is the program's own name whatever the file is called (the tests start
    // a build of it under another name): window managers and the desktop entry match on it.
    g_set_prgname("velk");
    if (gtk_init_check(&argc, &argv)) return finish(run_gtk(options));
    util::log("APP", "keine grafische Sitzung erreichbar; läuft ohne Fenster");
  }
#endif
  return finish(run_headless(options));
}

void request_quit(std::string reason) {
  ensure_pipe();
  set_reason(std::move(reason));
  g_quit_requested.store(true);
#ifdef VELK_HAVE_GTK
  if (g_gtk_running.load()) {
    // Ahead of the window's drawing: an idle source waits while the page keeps the loop busy, and
    // on a loaded machine that was more than a minute.
    g_idle_add_full(G_PRIORITY_HIGH, end_loop, nullptr, nullptr);
    return;
  }
#endif
  wake();
}

void ask_quit(std::string reason) {
  if (g_options && g_options->hold_quit && g_options->hold_quit(reason)) {
    util::logf("APP", "Beenden ({}) zurückgestellt: das Fenster fragt", reason);
    // The question is in the window: a window hidden to the tray comes back with it.
    show_main_window();
    return;
  }
  request_quit(std::move(reason));
}

bool has_window() {
#ifdef VELK_HAVE_GTK
  return g_gtk_running.load() && g_window != nullptr;
#else
  return false;
#endif
}

bool window_shown() {
#ifdef VELK_HAVE_GTK
  return has_window() && !window_state_has(GDK_WINDOW_STATE_WITHDRAWN) && !window_state_has(GDK_WINDOW_STATE_ICONIFIED);
#else
  return false;
#endif
}

void show_main_window() {
#ifdef VELK_HAVE_GTK
  if (g_gtk_running.load()) {
    g_idle_add(
        [](gpointer) -> gboolean {
          show_window_now();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
#endif
}

void show_notification(const std::string& title, const std::string& body, bool unless_focused) {
#ifdef VELK_HAVE_GTK
  struct Note {
    std::string title, body;
    bool unless_focused;
  };
  if (!g_gtk_running.load()) {
    util::log("NOTIFY", "keine grafische Sitzung für Desktop-Benachrichtigungen");
    return;
  }
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Note> note(static_cast<Note*>(data));
        if (note->unless_focused && g_window && gtk_widget_get_visible(g_window) &&
            gtk_window_is_active(GTK_WINDOW(g_window))) {
          return G_SOURCE_REMOVE;
        }
        if (!g_notify_ready) g_notify_ready = notify_init("VELK");
        NotifyNotification* n = notify_notification_new(note->title.c_str(), note->body.c_str(), nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
          util::logf("NOTIFY", "{}",
                     error ? error->message : "die Benachrichtigung ließ sich nicht zeigen");
          if (error) g_error_free(error);
        }
        g_object_unref(n);
        return G_SOURCE_REMOVE;
      },
      new Note{title, body, unless_focused});
#else
  (void)title;
  (void)body;
  (void)unless_focused;
  util::log("NOTIFY", "keine Desktop-Benachrichtigungen in diesem Build");
#endif
}

void agent_notify(const std::string& title, const std::string& body) { show_notification(title, body, true); }

std::expected<nlohmann::json, std::string> facility(const std::string& key, const nlohmann::json& args) {
  using nlohmann::json;
  auto on_loop = [](void (*fn)()) {
#ifdef VELK_HAVE_GTK
    if (g_gtk_running.load()) {
      g_idle_add(
          [](gpointer data) -> gboolean {
            reinterpret_cast<void (*)()>(data)();
            return G_SOURCE_REMOVE;
          },
          reinterpret_cast<gpointer>(fn));
    }
#else
    (void)fn;
#endif
  };
  // Without a native window (headless, or the page in a browser) the window's commands have
  // nothing to act on; the page learns it and can fall back (its close button quits instead).
  if (key.rfind("plugin:window|", 0) == 0 && !g_gtk_running.load()) {
    return std::unexpected(std::string("no_window"));
  }
  if (key == "plugin:app|exit") {
    ask_quit("window");
    return json();
  }
  if (key == "plugin:autostart|enable") {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::unexpected(std::string("the program's path is unknown"));
    auto done = platform::enable_start_at_login(std::string(buf, static_cast<std::size_t>(n)));
    if (!done) return std::unexpected(done.error());
    return json();
  }
  if (key == "plugin:autostart|disable") {
    auto done = platform::disable_start_at_login();
    if (!done) return std::unexpected(done.error());
    return json();
  }
  if (key == "plugin:autostart|is_enabled") return json(platform::start_at_login_enabled());
  if (key == "plugin:notification|is_permission_granted") return json(true);
  if (key == "plugin:notification|notify") {
    const json& options = args.contains("options") ? args["options"] : args;
    std::string title = options.value("title", std::string());
    std::string body = options.value("body", std::string());
    show_notification(title, body, false);
    return json();
  }
#ifdef VELK_HAVE_GTK
  if (key == "plugin:window|close") {
    on_loop([] { close_request(); });
    return json();
  }
  if (key == "plugin:window|hide") {
    on_loop([] {
      if (g_window) gtk_widget_hide(g_window);
    });
    return json();
  }
  if (key == "plugin:window|show" || key == "plugin:window|unminimize" || key == "plugin:window|set_focus") {
    on_loop([] { show_window_now(); });
    return json();
  }
  if (key == "plugin:window|minimize") {
    on_loop([] {
      if (g_window) gtk_window_iconify(GTK_WINDOW(g_window));
    });
    return json();
  }
  if (key == "plugin:window|toggle_maximize") {
    on_loop([] {
      if (!g_window) return;
      if (gtk_window_is_maximized(GTK_WINDOW(g_window))) {
        gtk_window_unmaximize(GTK_WINDOW(g_window));
      } else {
        gtk_window_maximize(GTK_WINDOW(g_window));
      }
    });
    return json();
  }
  if (key == "plugin:window|maximize") {
    on_loop([] {
      if (g_window) gtk_window_maximize(GTK_WINDOW(g_window));
    });
    return json();
  }
  if (key == "plugin:window|unmaximize") {
    on_loop([] {
      if (g_window) gtk_window_unmaximize(GTK_WINDOW(g_window));
    });
    return json();
  }
  if (key == "plugin:window|start_dragging") {
    on_loop([] { begin_drag(); });
    return json();
  }
  if (key == "plugin:window|is_maximized") return json(window_state_has(GDK_WINDOW_STATE_MAXIMIZED));
  if (key == "plugin:window|is_minimized") return json(window_state_has(GDK_WINDOW_STATE_ICONIFIED));
  if (key == "plugin:window|is_focused") return json(window_state_has(GDK_WINDOW_STATE_FOCUSED));
  if (key == "plugin:window|is_visible") return json(g_window != nullptr && !window_state_has(GDK_WINDOW_STATE_WITHDRAWN));
#else
  (void)on_loop;
#endif
  return std::unexpected("Command " + key + " is not available yet");
}

}  // namespace velk::gui
