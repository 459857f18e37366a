// The window's web view on a virtual X display with WebKit's stand-in capture devices: a page of
// the front end's own origin gets the microphone and camera, a page of any other origin is refused,
// and what else a page asks for (location, notifications) stays refused.
#include "gui/user_media.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testkit/stub_server.hpp"

extern char** environ;

namespace velk::gui {
namespace {

// An Xvfb of this test's own; it picks a free display number and tells it through a pipe.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* args[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(args), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until && ::poll(&p, 1, 200) >= 0) {
      char c = 0;
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

std::string page(const char* constraints) {
  return std::string("<!doctype html><title>asking</title><script>\n"
                     "try {\n"
                     "  navigator.mediaDevices.getUserMedia(") +
         constraints +
         ").then(s => { document.title = 'granted ' + s.getTracks().map(t => t.kind).sort().join(',') + ' @' + location.href; },\n"
         "          e => { document.title = 'refused ' + e.name + ' @' + location.href; });\n"
         "} catch (e) { document.title = 'broken ' + e + ' @' + location.href; }\n"
         "</script>";
}

// Pages that ask for other things than capture: WebKit's own answer holds for them.
const char* kGeolocation =
    "<!doctype html><title>asking</title><script>\n"
    "navigator.geolocation.getCurrentPosition(() => { document.title = 'granted geolocation @' + location.href; },\n"
    "  e => { document.title = 'refused ' + e.code + ' @' + location.href; });\n"
    "</script>";
const char* kNotification =
    "<!doctype html><title>asking</title><script>\n"
    "Notification.requestPermission().then(p => { document.title = (p == 'granted' ? 'granted ' : 'refused ') + p + ' @' + location.href; });\n"
    "</script>";

// Loads `url` and runs the main loop until the page has its answer in its title (60 s at most: the
// web process starts slowly on a loaded machine).
std::string answer_of(WebKitWebView* view, const std::string& url) {
  webkit_web_view_load_uri(view, url.c_str());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const char* title = webkit_web_view_get_title(view);
    // The title names the page that set it: the last page's title stays until the new one sets its own.
    const std::string t = title ? title : "";
    const std::string mark = " @" + url;
    if (t.ends_with(mark)) return t.substr(0, t.size() - mark.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const char* title = webkit_web_view_get_title(view);
  const char* at = webkit_web_view_get_uri(view);
  return std::string("no answer (title ") + (title ? title : "none") + " at " + (at ? at : "nowhere") + ")";
}

TEST(UserMediaInTheWebView, OnlyTheFrontEndsOwnOriginGetsTheMicrophoneAndCamera) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb is required (installed by the set-up)";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  testkit::StubServer own, other;
  for (auto* server : {&own, &other}) {
    server->script("GET", "/mic", testkit::text_reply(page("{audio: true}"), 200, "text/html"));
    server->script("GET", "/camera", testkit::text_reply(page("{audio: true, video: true}"), 200, "text/html"));
    server->script("GET", "/where", testkit::text_reply(kGeolocation, 200, "text/html"));
    server->script("GET", "/notify", testkit::text_reply(kNotification, 200, "text/html"));
  }
  // A window on the display, not an offscreen one: WebKit holds back capture for a page nobody sees.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* widget = webkit_web_view_new();
  auto* view = WEBKIT_WEB_VIEW(widget);
  // WebKit's stand-in devices: a capture device without sound hardware.
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
  guard_user_media(view, own.base_url() + "/?token=abc");
  gtk_container_add(GTK_CONTAINER(window), widget);
  gtk_widget_show_all(window);

  const struct {
    std::string url;
    const char* answer;
  } cases[] = {
      {own.base_url() + "/mic", "granted audio"},
      {own.base_url() + "/camera?token=other", "granted audio,video"},
      {other.base_url() + "/mic", "refused NotAllowedError"},
      {other.base_url() + "/camera", "refused NotAllowedError"},
      {own.base_url() + "/where", "refused 1"},
      {own.base_url() + "/notify", "refused denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_of(view, c.url), c.answer) << c.url;

  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace velk::gui
