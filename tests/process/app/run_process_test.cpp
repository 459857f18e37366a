// The application run as the built program: started with a home of its own, driven over the
// window's bridge, ended over the bridge or by a signal; and once with a real window on a virtual
// X display.
#include "app/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "process/program_harness.hpp"
#include "testkit/skip.hpp"

#ifdef VELK_TEST_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace velk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::invoke;
using testing::post;
using testing::wait_exit;
using testing::wait_until;

class Program : public testing::ProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home("velk-run")); }

  pid_t start_velk(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), VELK_BINARY);
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return spawn(args, env, stdout_path());
  }

  bool wait_for_log(const std::string& text, std::size_t after = 0) const {
    return wait_until([&] { return read(log_path()).find(text, after) != std::string::npos; });
  }

  // The exit steps of one run, in order, after log offset `after`.
  void expect_exit_steps(std::size_t after, const std::string& reason) const {
    std::string log = read(log_path()).substr(after);
    auto quit = log.find("[VELK][APP] beendet durch " + reason + "\n");
    ASSERT_NE(quit, std::string::npos) << log;
    std::size_t at = quit;
    for (const char* step :
         {"Abschluss 1/7: Aktivitätsprotokoll als gesehen markieren", "Abschluss 2/7: Mesh-Rolle beenden",
          "Abschluss 3/7: Cloud-Verbindung abschließen", "Abschluss 4/7: Sandbox anhalten",
          "Abschluss 5/7: Brücke zum Fenster anhalten: erledigt",
          "Abschluss 6/7: Hintergrundaufgaben anhalten: erledigt",
          "Abschluss 7/7: Grenzzähler und Ausgaben auf die Platte bringen: erledigt",
          "Ende mit Code 0"}) {
      auto next = log.find(step, at);
      ASSERT_NE(next, std::string::npos) << step << "\n" << log;
      at = next;
    }
  }
};

TEST_F(Program, HeadlessRunServesTheStateQuitsOverTheBridgeAndKeepsTheSettings) {
  pid_t first = start_velk({"--headless"});
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(log_path()) << read(home_ / "stdout.txt");
  ASSERT_TRUE(wait_for_log("[VELK][APP] läuft (PID " + std::to_string(first) + ", --headless)"))
      << read(log_path());
  // The address is printed for whoever started the program; the log has it without the token.
  std::string address = "http://127.0.0.1:" + std::to_string(page->port) + "/?token=" + page->token;
  EXPECT_NE(read(home_ / "stdout.txt").find(address), std::string::npos);
  EXPECT_NE(
      read(log_path())
          .find("Seitenadresse: http://127.0.0.1:" + std::to_string(page->port) + "/?token=…"),
      std::string::npos);
  EXPECT_EQ(read(log_path()).find(page->token), std::string::npos);

  json info = invoke(*page, "get_app_info");
  EXPECT_EQ(info["name"], "VELK");
  EXPECT_EQ(info["data_dir"], (home_ / ".velk").string());

  json settings = invoke(*page, "get_settings");
  EXPECT_EQ(settings["onboarding_completed"], false);
  EXPECT_EQ(settings["close_to_tray"], true);
  EXPECT_EQ(settings["start_with_computer"], false);

  // A change of start at login goes through the apply step: on writes the entry, off removes it.
  fs::path entry = home_ / "config" / "autostart" / "velk.desktop";
  EXPECT_FALSE(fs::exists(entry));
  invoke(*page, "set_settings", {{"patch", {{"start_with_computer", true}, {"close_to_tray", false}}}});
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_NE(read(entry).find("--autostart"), std::string::npos) << read(entry);
  invoke(*page, "set_settings", {{"patch", {{"start_with_computer", false}}}});
  EXPECT_FALSE(fs::exists(entry)) << "switching start at login off must remove the entry";

  json done = invoke(*page, "complete_onboarding");
  EXPECT_EQ(done["onboarding_completed"], true);
  EXPECT_EQ(invoke(*page, "get_settings"), done) << "the answer is the stored record";

  // The memory vault of the default project and the uninstaller's path file exist after start.
  EXPECT_TRUE(fs::exists(home_ / "Documents" / "VELK Memory" / "00 Kern"));
  std::string paths = read(home_ / ".velk" / "uninstall-paths.ini");
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths.substr(0, 2), "\xFF\xFE");

  // A new active project with a folder of its own: its vault is prepared and the path file lists
  // it beside the memory root.
  fs::path project_folder = home_ / "Projects" / "Alpha";
  invoke(*page, "create_project",
         {{"name", "Alpha"}, {"description", ""}, {"folder", project_folder.string()}, {"activate", true}});
  std::string listed;
  for (char16_t unit : [&] {
         std::string bytes = read(home_ / ".velk" / "uninstall-paths.ini");
         std::u16string units;
         for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
           units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
         return units;
       }()) {
    listed.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  EXPECT_NE(listed.find("count=1\r\nvault1=" + project_folder.string() + "\r\n"), std::string::npos) << listed;
  EXPECT_TRUE(fs::exists(project_folder / "00 Kern")) << "the active project's vault is prepared";

  std::size_t before_quit = read(log_path()).size();
  auto res = post(*page, "/quit", json());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(wait_exit(first), 0);
  expect_exit_steps(before_quit, "bridge");

  // The next start reads what the first one stored; a signal ends it the same orderly way.
  std::size_t second_start = read(log_path()).size();
  pid_t second = start_velk({});
  EXPECT_EQ(read(log_path()).find(page->token), std::string::npos) << "the log never holds the token";
  auto page2 = page_address(read(home_ / "stdout.txt").find("?token=" + page->token) + 1);
  ASSERT_TRUE(page2) << read(log_path());
  EXPECT_NE(page2->token, page->token);
  json again = invoke(*page2, "get_settings");
  EXPECT_EQ(again["onboarding_completed"], true);
  EXPECT_EQ(again["close_to_tray"], false);
  EXPECT_EQ(again["start_with_computer"], false);
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL-Schema velk:// registriert", second_start))
      << read(log_path());
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  EXPECT_EQ(wait_exit(second), 0);
  expect_exit_steps(second_start, "SIGTERM");
}

TEST_F(Program, RequestsWithoutTheTokenOrWithAnotherHostAreRefused) {
  pid_t pid = start_velk({"--headless"});
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(log_path());
  httplib::Client client("127.0.0.1", page->port);
  auto no_token = client.Post("/invoke/get_app_info", "{}", "application/json");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
  auto other_host = client.Post("/quit", {{"X-Velk-Token", page->token}, {"Host", "localhost"}}, "", "text/plain");
  ASSERT_TRUE(other_host);
  EXPECT_EQ(other_host->status, 403);
  EXPECT_EQ(::kill(pid, 0), 0) << "a refused quit must not end the program";
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL-Schema velk:// registriert")) << read(log_path());
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  expect_exit_steps(0, "SIGINT");
}

// ---- with a window --------------------------------------------------------------------------

class WindowProgram : public Program {
 protected:
  // Runs a command and answers its standard output; empty when it fails.
  std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

  // Starts Xvfb on a display number that nobody uses. Missing Xvfb fails the test.
  void start_xvfb() {
    display_ = start_x_server();
    ASSERT_FALSE(display_.empty()) << "Xvfb is required (installed by the set-up): " << read(home_ / "xvfb.txt");
  }

  std::string display() const { return display_; }
  std::string display_;
};

TEST_F(WindowProgram, OpensTheMainWindowWithThePageAndQuitsOverTheBridge) {
  start_xvfb();
  if (HasFatalFailure()) return;
  pid_t pid = start_velk({}, {"DISPLAY=" + display()});
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(log_path()) << read(home_ / "stdout.txt");
  ASSERT_TRUE(wait_for_log("[VELK][APP] läuft (PID " + std::to_string(pid) + ", Fenster)"))
      << read(log_path()) << read(home_ / "stdout.txt") << "\nXvfb " << display() << ": "
      << read(home_ / "xvfb.txt") << " lock " << read("/tmp/.X" + display().substr(1) + "-lock")
      << " socket " << fs::exists("/tmp/.X11-unix/X" + display().substr(1));

  // The top-level window titled "VELK" at its first size, 1280 by 840, centred on the 1600 by 1000
  // screen.
  std::string tree;
  ASSERT_TRUE(wait_until([&] {
    tree = run("xwininfo -display " + display() + " -root -tree");
    return tree.find("\"VELK\": (\"velk\" \"Velk\")  1280x840+160+80") != std::string::npos;
  })) << tree;

  // The page is drawn once the window's own area is no longer one flat colour.
  std::string shot = VELK_WINDOW_SHOT;
  fs::remove(shot);
  double spread = 0;
  bool drawn = wait_until(
      [&] {
        if (run("import -display " + display() + " -window root " + shot + " 2>&1").size() > 0) return false;
        std::string value =
            run("convert " + shot + " -crop 1280x840+160+80 +repage -format '%[fx:standard_deviation]' info:");
        spread = value.empty() ? 0 : std::stod(value);
        return spread > 0.03;
      },
      // A loaded machine can take minutes before WebKit's first paint.
      180s);
  EXPECT_TRUE(drawn) << "standard deviation " << spread << "\n" << read(log_path());
  EXPECT_TRUE(fs::exists(shot));

  auto res = post(*page, "/quit", json());
  ASSERT_TRUE(res) << "exit " << wait_exit(pid, 1s) << "\n" << read(log_path()) << read(home_ / "stdout.txt");
  EXPECT_EQ(res->status, 200);
  // The quit runs on the window's main loop, which a loaded machine keeps busy as long as the paint.
  EXPECT_EQ(wait_exit(pid, 180s), 0) << read(log_path());
  expect_exit_steps(0, "bridge");
}

#ifdef VELK_TEST_HAVE_X11
// Holds the display's system-tray selection, as a tray does, for as long as it lives.
class TrayOwner {
 public:
  explicit TrayOwner(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (!x_) return;
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x_, XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False), window_, CurrentTime);
    XSync(x_, False);
  }
  ~TrayOwner() {
    if (x_) XCloseDisplay(x_);
  }
  bool holds() const {
    return x_ && XGetSelectionOwner(x_, XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False)) == window_;
  }

 private:
  Display* x_ = nullptr;
  Window window_ = 0;
};
#endif

TEST_F(WindowProgram, WithoutATrayCloseQuitsAndSaysWhy) {
  start_xvfb();
  if (HasFatalFailure()) return;
  pid_t pid = start_velk({}, {"DISPLAY=" + display()});
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(log_path());
  ASSERT_TRUE(wait_for_log(
      "[VELK][TRAY] kein Infobereich für das Symbol: Schließen des Fensters beendet VELK"))
      << read(log_path());
  // close_to_tray is on by default, but a hidden window could not come back: the close quits.
  invoke(*page, "plugin:window|close");
  EXPECT_EQ(wait_exit(pid), 0) << read(log_path());
  expect_exit_steps(0, "window");
}

TEST_F(WindowProgram, CloseHidesToTheTrayOrQuitsByTheSettingReadAtEachClose) {
#ifndef VELK_TEST_HAVE_X11
  VELK_SKIP_OR_FAIL() << "needs Xlib to stand in for a tray";
#else
  start_xvfb();
  if (HasFatalFailure()) return;
  TrayOwner tray(display());
  ASSERT_TRUE(tray.holds());
  pid_t pid = start_velk({}, {"DISPLAY=" + display()});
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(log_path()) << read(home_ / "stdout.txt");
  std::string window_id;
  ASSERT_TRUE(wait_until([&] {
    std::string tree = run("xwininfo -display " + display() + " -root -tree");
    auto at = tree.find("\"VELK\": (\"velk\" \"Velk\")  1280x840");
    if (at == std::string::npos) return false;
    auto start = tree.rfind("0x", at);
    window_id = tree.substr(start, tree.find(' ', start) - start);
    return true;
  }));
  auto map_state = [&] {
    std::string info = run("xwininfo -display " + display() + " -id " + window_id);
    auto at = info.find("Map State: ");
    return at == std::string::npos ? std::string() : info.substr(at + 11, info.find('\n', at) - at - 11);
  };
  ASSERT_TRUE(wait_until([&] { return map_state() == "IsViewable"; })) << map_state();

  // close_to_tray is on by default: the close hides the window and the program keeps running.
  invoke(*page, "plugin:window|close");
  ASSERT_TRUE(wait_until([&] { return map_state() == "IsUnMapped"; })) << map_state() << read(log_path()) << window_id;
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(invoke(*page, "get_app_info")["name"], "VELK");
  EXPECT_TRUE(wait_until([&] { return invoke(*page, "plugin:window|is_visible") == false; }));

  // A later start shows the running instance's window and ends.
  pid_t later = start_velk({}, {"DISPLAY=" + display()});
  EXPECT_EQ(wait_exit(later), 0);
  ASSERT_TRUE(wait_until([&] { return map_state() == "IsViewable"; })) << map_state() << read(log_path());
  EXPECT_TRUE(wait_until([&] { return invoke(*page, "plugin:window|is_visible") == true; }));

  // Switched off while the window is open, the next close quits.
  invoke(*page, "set_settings", {{"patch", {{"close_to_tray", false}}}});
  invoke(*page, "plugin:window|close");
  EXPECT_EQ(wait_exit(pid), 0) << read(log_path());
  expect_exit_steps(0, "window");
#endif
}

// Unsaved code drafts hold the window's close: the window is asked (the page names the files) and
// the program keeps running until the user quits anyway; the drafts stay on disk for the next start.
TEST_F(WindowProgram, CloseWithUnsavedDraftsWaitsForTheUsersWordAndKeepsThem) {
  start_xvfb();
  if (HasFatalFailure()) return;
  pid_t pid = start_velk({}, {"DISPLAY=" + display()});
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(log_path());
  // Without a tray the close quits, so only the drafts hold it.
  ASSERT_TRUE(wait_for_log("[VELK][TRAY] kein Infobereich")) << read(log_path());
  invoke(*page, "save_code_draft", {{"folder", "app"}, {"path", "main.py"}, {"text", "print(2)\n"}, {"base", "print(1)\n"}});
  invoke(*page, "save_code_draft", {{"folder", "app"}, {"path", "same.py"}, {"text", "x"}, {"base", "x"}});
  invoke(*page, "plugin:window|close");
  ASSERT_TRUE(wait_for_log("[VELK][APP] Beenden (window) wartet: 1 Datei mit ungespeicherten Änderungen"))
      << read(log_path());
  EXPECT_EQ(wait_exit(pid, 2s), -1) << "the close did not wait";
  EXPECT_EQ(invoke(*page, "get_app_info")["name"], "VELK");
  invoke(*page, "confirm_quit");
  EXPECT_EQ(wait_exit(pid, 180s), 0) << read(log_path());
  expect_exit_steps(0, "window");
  const json kept = json::parse(read(home_ / ".velk" / "drafts" / "code.json"), nullptr, false);
  ASSERT_TRUE(kept.is_object()) << read(home_ / ".velk" / "drafts" / "code.json");
  EXPECT_EQ(kept["drafts"].size(), 2u);
}

// A signal is never held (nobody could answer in time): the program ends, and the drafts it held
// are there for the next start.
TEST_F(Program, ASignalEndsTheProgramWithUnsavedDraftsAndTheNextStartHasThem) {
  pid_t pid = start_velk({"--headless"});
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(log_path());
  invoke(*page, "save_code_draft", {{"folder", "app"}, {"path", "main.py"}, {"text", "print(2)\n"}, {"base", "print(1)\n"}});
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, 180s), 0) << read(log_path());
  expect_exit_steps(0, "SIGTERM");
  const std::size_t before = read(stdout_path()).size();
  pid = start_velk({"--headless"});
  auto again = page_address(before);
  ASSERT_TRUE(again) << read(log_path());
  const json list = invoke(*again, "list_code_drafts");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["text"], "print(2)\n");
  ASSERT_TRUE(post(*again, "/quit", json()));
  EXPECT_EQ(wait_exit(pid, 180s), 0) << read(log_path());
}

}  // namespace
}  // namespace velk::app
