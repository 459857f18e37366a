// The application run's small rules, in process; tests/process/app/run_process_test.cpp runs the
// built program.
#include "app/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velk::app {
namespace {
namespace fs = std::filesystem;

TEST(AutostartDesktop, NeedsBothSettingsAndTheExactArgument) {
  struct Case {
    bool in_desktop, onboarded;
    std::vector<std::string> args;
    bool expected;
  };
  // Each false row breaks one condition. "--autostart=1", "--autostartx" and " --autostart" guard
  // against a prefix, substring or trimmed match, and the last two rows switch off one setting
  // each while the argument is right.
  const Case cases[] = {
      {true, true, {"/usr/bin/velk", "--autostart"}, true},
      {true, true, {"--autostart"}, true},  // the program path counts too
      {true, true, {"/usr/bin/velk"}, false},
      {true, true, {"/usr/bin/velk", "--autostart=1"}, false},
      {true, true, {"/usr/bin/velk", "--autostartx", " --autostart"}, false},
      {true, false, {"/usr/bin/velk", "--autostart"}, false},
      {false, true, {"/usr/bin/velk", "--autostart"}, false},
  };
  for (const auto& c : cases) {
    // The label shows the second argument when there is one, so rows with a single argument never
    // index past the end of the vector.
    EXPECT_EQ(autostart_desktop(c.in_desktop, c.onboarded, c.args), c.expected)
        << c.in_desktop << c.onboarded << " " << (c.args.size() > 1 ? c.args[1] : c.args[0]);
  }
}

// Standard error captured into a file while a block runs (the log helper writes to fd 2).
std::string capture_stderr(const std::function<void()>& work) {
  // The process id in the name keeps test processes running at the same time from sharing one
  // capture file.
  fs::path file = fs::temp_directory_path() / ("velk-stderr-" + std::to_string(::getpid()));
  // This duplicate keeps the original standard error reachable while fd 2 points at the file;
  // without it the later dup2 could not restore it.
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  work();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(file);
  return text.str();
}

// The third step has an empty function, so it adds nothing to the order yet still gets its line,
// 3/3 with "nichts zu tun".
TEST(ExitSteps, RunInOrderWithOneLineEach) {
  std::vector<int> order;
  std::string log = capture_stderr([&] {
    run_exit_steps({{"first", [&] { order.push_back(1); return std::string("done"); }},
                    {"second", [&] { order.push_back(2); return std::string("skipped"); }},
                    {"third", {}}});
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(log,
            "[VELK][APP] Abschluss 1/3: first: done\n"
            "[VELK][APP] Abschluss 2/3: second: skipped\n"
            "[VELK][APP] Abschluss 3/3: third: nichts zu tun\n");
}

TEST(StartAtLogin, FollowsTheSettingBothWays) {
  // mkdtemp replaces the six X's in place, so it needs a writable string, and the folder's path is
  // taken from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "velk-autostart-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because the pointer from getenv may no longer hold it once setenv changes
  // the same variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  fs::path entry = dir / "autostart" / "velk.desktop";

  EXPECT_TRUE(apply_start_at_login(false));  // nothing to remove
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(apply_start_at_login(true));
  ASSERT_TRUE(fs::exists(entry));
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // apply_start_at_login resolves /proc/self/exe, so the entry written here names the test binary.
  EXPECT_NE(text.find(fs::read_symlink("/proc/self/exe").string()), std::string::npos) << text;
  EXPECT_NE(text.find("--autostart"), std::string::npos) << text;
  ASSERT_TRUE(apply_start_at_login(false));
  EXPECT_FALSE(fs::exists(entry)) << "switching the setting off ends start at login";

  // A place that cannot take the entry fails the switch instead of pretending it worked.
  fs::remove_all(dir / "autostart");
  { std::ofstream blocker(dir / "autostart"); }
  // A regular file now has the folder's name, so no entry can be created beneath it, whatever
  // rights the test runs with.
  auto failed = apply_start_at_login(true);
  EXPECT_FALSE(failed);

  // A variable that was unset is removed again, since unset and empty are different states.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velk::app
