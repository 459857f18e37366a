// The emergency-stop hotkey in the running program: build/velk headless with an X server of the
// test's own as the user's display, a scripted model on loopback, the real sandbox. The key press
// goes through key capture's grab on that display, as a user's would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "app/program_harness.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::EventReader;
using testing::Page;
using testing::react;

pid_t parent_of(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(name_end + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Host processes below `root` whose command line is exactly `command`.
int processes_below(pid_t root, const std::string& command) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testing::read_file(e.path() / "cmdline");
    for (auto& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd != command + " ") continue;
    for (pid_t up = std::stoi(name); up > 1; up = parent_of(up)) {
      if (up == root) {
        ++n;
        break;
      }
    }
  }
  return n;
}

class HotkeyStop : public testing::ProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home("velk-estop")); }

  // Presses the keys on the test's display as a user would.
  void press(const std::string& display, const std::string& keys) {
    std::vector<std::string> env = env_;
    env.push_back("DISPLAY=" + display);
    pid_t p = spawn({"xdotool", "key", "--clearmodifiers", keys}, env, home_ / "xdotool.txt");
    ASSERT_GT(p, 0) << "xdotool is required (installed by the set-up)";
    EXPECT_EQ(testing::wait_exit(p, 20s), 0) << read(home_ / "xdotool.txt");
  }

  testkit::OllamaStub model_;
};

TEST_F(HotkeyStop, TheHotkeyEndsTheAgentsSandboxProcessesAndTheStatusSaysSo) {
  const std::string display = start_x_server();
  ASSERT_FALSE(display.empty()) << "Xvfb is required (installed by the set-up): " << read(home_ / "xvfb.txt");
  std::vector<std::string> env = env_;
  env.push_back("DISPLAY=" + display);
  env.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(stdout_path());
  // Both default hotkeys are held on the user's display before anyone presses them.
  ASSERT_TRUE(testing::wait_until([&] { return read(log_path()).find("[VELK][STOP] Notstopp-Tastenkürzel bereit (2 von 2)") != std::string::npos; }, 30s))
      << read(log_path());
  testing::use_stub_model(*page, model_.base_url(), "1:stub-model");
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  // The agent leaves a process running in the sandbox and is mid-call when the user presses the key.
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
      react("run_command", "nohup sleep 347 >/dev/null 2>&1 & echo started"))));
  testkit::Reply slow = testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", "echo more")));
  slow.head_delay = 20s;
  model_.push_chat(slow);
  testing::invoke(*page, "start_agent_task", {{"prompt", "keep working"}, {"chat", "c-hotkey"}});
  ASSERT_TRUE(testing::wait_until([&] { return processes_below(pid, "sleep 347") == 1; }, 60s))
      << testing::invoke(*page, "get_agent_steps").dump();
  ASSERT_EQ(testing::invoke(*page, "get_agent_state")["status"], "running");

  // Other keys, also with the hotkey's modifiers, stop nothing (the stop counts below stay one).
  press(display, "a");
  press(display, "ctrl+alt+p");
  press(display, "ctrl+alt+Pause");
  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::wait_until([&] { return processes_below(pid, "sleep 347") == 0; }, 2s, 20ms))
      << "the agent's process outlived the stop by more than 2 s";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);

  // The core says what it stopped: the window's events, the run's status and the log.
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& e : testing::stream_events(events.received(), "emergency_stop")) {
      if (e.value("phase", "") == "done") return true;
    }
    return false;
  }, 20s)) << events.received();
  auto stops = testing::stream_events(events.received(), "emergency_stop");
  ASSERT_EQ(stops.size(), 2u) << events.received();
  EXPECT_EQ(stops[0], (json{{"phase", "start"}}));
  EXPECT_EQ(stops[1]["stopped"]["task"], true);
  EXPECT_EQ(stops[1]["stopped"]["code"], 0);
  EXPECT_GE(stops[1]["stopped"]["processes"].get<int>(), 1) << stops[1].dump();
  EXPECT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "cancelled"; }, 20s))
      << testing::invoke(*page, "get_agent_state").dump();
  EXPECT_NE(read(log_path()).find("[VELK][STOP] task true · code sessions 0 · processes "), std::string::npos);
  std::cout << "stopped " << took.count() << " ms after the key press\n";

  // The other default hotkey works too; with nothing left it finds nothing.
  press(display, "ctrl+alt+shift+s");
  ASSERT_TRUE(testing::wait_until([&] { return testing::stream_events(events.received(), "emergency_stop").size() == 4; }, 20s))
      << events.received();
  EXPECT_EQ(testing::stream_events(events.received(), "emergency_stop")[3]["stopped"],
            (json{{"task", false}, {"code", 0}, {"processes", 0}}));
}

}  // namespace
}  // namespace velk::app
