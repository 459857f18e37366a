// A helper the program starts and waits for (xdg-mime, which registers the velk:// links at every
// start) ends with the program, and so does whatever the helper started: after the program quits
// or is killed, nothing of it writes into the program's home any more.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>

#include "process/program_harness.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

struct Ending {
  const char* name;
  bool kill;  // SIGKILL; else the window's quit
};
void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

// The processes anywhere on the machine whose command line holds `text`.
std::vector<pid_t> processes_holding(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testing::read_file(e.path() / "cmdline");
    if (cmd.find(text) == std::string::npos) continue;
    // A zombie has ended already.
    const std::string stat = testing::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class HelperExit : public testing::ProgramFixture, public ::testing::WithParamInterface<Ending> {
 protected:
  void TearDown() override {
    // Whatever outlived the program here is ended before its home goes.
    for (pid_t p : processes_holding(loop_.string())) ::kill(p, SIGKILL);
    ProgramFixture::TearDown();
  }
  std::size_t lines() const {
    const std::string text = read(loop_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path loop_;
};

TEST_P(HelperExit, NothingAHelperStartedOutlivesTheProgram) {
  ASSERT_NO_FATAL_FAILURE(make_home("velk-helper-exit", true));
  loop_ = home_ / "helper-loop.txt";
  // An xdg-mime that leaves a loop beside it, writing a line every tenth of a second, and waits.
  {
    std::ofstream script(home_ / "bin" / "xdg-mime");
    script << "#!/bin/sh\nsh -c 'while :; do echo x >> \"$0\"; sleep 0.1; done' '" << loop_.string() << "' &\nwait\n";
  }
  fs::permissions(home_ / "bin" / "xdg-mime", fs::perms(0755));
  const pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path(), home_ / "stderr.txt");
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(home_ / "stderr.txt");
  ASSERT_TRUE(wait_until([&] { return lines() >= 1; }, 120s, 20ms)) << "the helper's loop never ran";

  if (GetParam().kill) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, 60s);
  } else {
    testing::post(*page, "/quit", nlohmann::json::object());
    EXPECT_EQ(wait_exit(pid, 120s), 0) << read(log_path());
  }
  EXPECT_TRUE(wait_until([&] { return processes_holding(loop_.string()).empty(); }, 30s, 50ms))
      << processes_holding(loop_.string()).size() << " processes of the helper outlived the program";
  const std::size_t before = lines();
  EXPECT_FALSE(wait_until([&] { return lines() > before; }, 2s, 50ms)) << "the helper's loop still writes";
}

INSTANTIATE_TEST_SUITE_P(Endings, HelperExit,
                         ::testing::Values(Ending{"quit", false}, Ending{"killed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::app
