#include "gui/shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "i18n/i18n.hpp"

namespace velk::gui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Background, FollowsStartModeThemeAndWindowTheme) {
  struct Case {
    bool autostart;
    std::string theme;
    std::optional<bool> system_dark;
    bool dark;
  };
  const Case cases[] = {
      {true, "light", false, true},       // started at login: always black
      {true, "system", std::nullopt, true},
      {false, "dark", false, true},
      {false, "light", true, false},
      {false, "system", false, false},    // follows the window's theme
      {false, "system", true, true},
      {false, "Dark", false, false},      // compared byte for byte
      {false, "Light", true, true},
      {false, "system", std::nullopt, true},  // unreadable theme: black
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    EXPECT_EQ(window_background_is_dark(c.theme, c.autostart, c.system_dark), c.dark);
  }
}

TEST(BootFlag, IsTheFixedScript) {
  EXPECT_EQ(kBootFlagScript, "window.__VELK_BOOT__ = true;");
  EXPECT_EQ(kBootFlagScript.size(), 28u);
}

TEST(UserMedia, OnlyTheFrontEndsOwnOriginGetsTheMicrophone) {
  const std::string own = "http://127.0.0.1:41234/?token=abc";
  struct Case {
    const char* page;
    bool granted;
  } cases[] = {
      {"http://127.0.0.1:41234/", true},
      {"HTTP://127.0.0.1:41234/chat#x", true},
      {"http://127.0.0.1:41234?token=other", true},
      {"http://127.0.0.1:41235/", false},
      {"https://127.0.0.1:41234/", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:41234/", false},
      {"http://127.0.0.1:41234@evil.example/", false},
      {"http://evil.example/?http://127.0.0.1:41234/", false},
      {"file:///home/u/page.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grants_user_media(c.page, own), c.granted) << c.page;
  EXPECT_FALSE(grants_user_media("about:blank", "about:blank"));
  EXPECT_EQ(page_origin("HTTPS://Example.COM:8443/a?b"), "https://example.com:8443");
}

// A headless shell on its own thread (no DISPLAY is consulted when headless is set).
std::future<QuitReason> run_headless_async(ShellOptions& options) {
  options.headless = true;
  return std::async(std::launch::async, [&options] { return run_shell(options); });
}

TEST(HeadlessShell, EndsOnRequestWithItsReasonAndRunsReadyFirst) {
  std::atomic<bool> ready{false};
  ShellOptions options;
  options.url = "http://127.0.0.1:1/?token=t";
  options.on_ready = [&] { ready = true; };
  auto done = run_headless_async(options);
  for (int i = 0; i < 5000 && !ready; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ready);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "the loop must wait for a quit";
  request_quit("bridge");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().text, "bridge");
  EXPECT_FALSE(has_window());
}

// The line that tells whoever started the program where its page is follows the language.
TEST(HeadlessShell, ThePageLineFollowsTheLanguage) {
  struct Case {
    i18n::Lang lang;
    const char* line;
  } cases[] = {{i18n::Lang::en, "VELK is running without a window: http://127.0.0.1:1/?token=t\n"},
               {i18n::Lang::de, "VELK läuft ohne Fenster: http://127.0.0.1:1/?token=t\n"}};
  for (const Case& c : cases) {
    i18n::set_current_language(c.lang);
    ShellOptions options;
    options.url = "http://127.0.0.1:1/?token=t";
    request_quit("test");
    ::testing::internal::CaptureStdout();
    auto done = run_headless_async(options);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  }
  i18n::set_current_language(i18n::Lang::de);
}

TEST(HeadlessShell, ARequestBeforeTheLoopEndsItAtOnce) {
  request_quit("early");
  // Both before the loop, so no run can take the first one between them: the first reason wins.
  request_quit("tray");
  ShellOptions options;
  auto done = run_headless_async(options);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().text, "early");
}

TEST(HeadlessShell, EndsOnTheQuitSignal) {
  // The program's signals are blocked and read from a signalfd; SIGUSR1 stands in here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ShellOptions options;
  options.quit_signal_fd = fd;
  std::atomic<bool> ready{false};
  pthread_t loop_thread{};
  options.on_ready = [&] {
    loop_thread = pthread_self();
    ready = true;
  };
  auto done = run_headless_async(options);
  for (int i = 0; i < 5000 && !ready; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ready);
  // Aimed at the loop's thread: other threads of the test binary may not block the signal.
  ASSERT_EQ(::pthread_kill(loop_thread, SIGUSR1), 0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().text, "SIGUSR1");
  ::close(fd);
}

TEST(QuitSignal, SomethingThatIsNoSignalRecordIsStillAQuit) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_EQ(read_quit_signal(p[0]), "quit signal");
  ::close(p[0]);
  ::close(p[1]);
}

class FacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velk-gui-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) old_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(FacilityTest, StartAtLoginIsSwitchedOnAndOff) {
  fs::path entry = dir_ / "config" / "autostart" / "velk.desktop";
  ASSERT_EQ(facility("plugin:autostart|is_enabled", nlohmann::json::object()).value(), false);
  ASSERT_TRUE(facility("plugin:autostart|enable", nlohmann::json::object()).has_value());
  ASSERT_TRUE(fs::exists(entry));
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("--autostart"), std::string::npos) << text;
  EXPECT_EQ(facility("plugin:autostart|is_enabled", nlohmann::json::object()).value(), true);
  ASSERT_TRUE(facility("plugin:autostart|disable", nlohmann::json::object()).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(facility("plugin:autostart|is_enabled", nlohmann::json::object()).value(), false);
}

TEST_F(FacilityTest, UnknownFacilityCommandsAreNotAvailable) {
  auto answer = facility("plugin:dialog|open", nlohmann::json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Command plugin:dialog|open is not available yet");
}

}  // namespace
}  // namespace velk::gui
