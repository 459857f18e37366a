// The emergency-stop hotkey in the running program: build/velk headless with an X server of the
// test's own as the user's display, a scripted model on loopback, the real sandbox. The key press
// goes through key capture's grab on that display, as a user's would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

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

  // Starts the program with `display` as the user's, waits until both default hotkeys are held
  // there (before anyone presses them), and points its models at the stub.
  void start_on(const std::string& display, pid_t& pid, std::optional<Page>& page) {
    std::vector<std::string> env = env_;
    env.push_back("DISPLAY=" + display);
    env.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    pid = spawn({VELK_BINARY, "--headless"}, env, stdout_path());
    ASSERT_GT(pid, 0);
    page = page_address(0);
    ASSERT_TRUE(page) << read(stdout_path());
    ASSERT_TRUE(testing::wait_until([&] { return read(log_path()).find("[VELK][STOP] Notstopp-Tastenkürzel bereit (2 von 2)") != std::string::npos; }, 30s))
        << read(log_path());
    testing::use_stub_model(*page, model_.base_url(), "1:stub-model");
  }

  testkit::OllamaStub model_;
};

TEST_F(HotkeyStop, TheHotkeyEndsTheAgentsSandboxProcessesAndTheStatusSaysSo) {
  const std::string display = start_x_server();
  ASSERT_FALSE(display.empty()) << "Xvfb is required (installed by the set-up): " << read(home_ / "xvfb.txt");
  pid_t pid = -1;
  std::optional<Page> page;
  ASSERT_NO_FATAL_FAILURE(start_on(display, pid, page));
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  // The agent leaves a process running in the sandbox and is mid-call when the user presses the key.
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
      react("run_command", "nohup sleep 347 >/dev/null 2>&1 & echo started"))));
  testkit::Reply slow = testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", "echo more")));
  slow.head_delay = 20s;
  model_.push_chat(slow);
  testing::invoke(*page, "start_agent_task", {{"prompt", "keep working"}, {"chat", "c-hotkey"}});
  const testing::TaskProcesses sleeper(pid, {"sleep 347"}, testing::CommandLine::is);
  ASSERT_TRUE(testing::wait_until([&] { return sleeper.count() == 1; }, 60s))
      << testing::invoke(*page, "get_agent_steps").dump();
  ASSERT_EQ(testing::invoke(*page, "get_agent_state")["status"], "running");

  // Other keys, also with the hotkey's modifiers, stop nothing (the stop counts below stay one).
  press(display, "a");
  press(display, "ctrl+alt+p");
  press(display, "ctrl+alt+Pause");
  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleeper.none_left())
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
            (json{{"task", false}, {"code", 0}, {"processes", 0}, {"survivors", 0}, {"session", false}}));
}

// What a task leaves running in the sandbox, each loop appending a line to a file of its own
// every 0.5 s, and each process named by a word in its command line: the task's own command line
// ("a"), a child it put in a session of its own with setsid and nohup ("b"), a double-forked
// child that cleared its environment ("c"), and a root install whose stand-in apt-get leaves a
// daemon of its own session behind ("r"), through the program's real install path.
class TaskContainment : public HotkeyStop {
 protected:
  static constexpr const char* kLetters[] = {"a", "b", "c", "r"};

  // The stand-in for apt-get as the sandbox's root finds it first on its PATH (/usr/local/sbin):
  // an install that leaves a service running, as a package's start script does.
  void install_fake_apt() {
    const fs::path sbin = home_ / ".velk" / "sandbox" / "usr-local" / "sbin";
    fs::create_directories(sbin);
    const fs::path apt = sbin / "apt-get";
    std::ofstream(apt) << "#!/bin/sh\n"
                          "[ \"$1\" = install ] || exit 0\n"
                          "cd /home/velk/workspace\n"
                          "setsid sh -c 'while :; do echo r >> r.txt; sleep 0.5; done' velk-loop-r "
                          "</dev/null >/dev/null 2>&1 &\n"
                          "echo installed\n";
    fs::permissions(apt, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }

  // The model's steps: the install, then the command line that starts the rest and keeps looping
  // until the stop.
  void script_task() {
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("install_packages", "velk-standin"))));
    const std::string line =
        "setsid nohup sh -c 'while :; do echo b >> b.txt; sleep 0.5; done' velk-loop-b >/dev/null 2>&1 & "
        "sh -c 'env -i sh -c \"while :; do echo c >> c.txt; sleep 0.5; done\" velk-loop-c >/dev/null 2>&1 &'; "
        "sh -c 'while :; do echo a >> a.txt; sleep 0.5; done' velk-loop-a";
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", line))));
  }

  fs::path task_file(const std::string& letter) const {
    return home_ / ".velk" / "sandbox" / "home" / "velk" / "workspace" / (letter + ".txt");
  }
  std::size_t lines(const std::string& letter) const {
    const std::string text = read(task_file(letter));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Every loop runs: each file has grown by two lines at least.
  bool all_running() const {
    return std::all_of(std::begin(kLetters), std::end(kLetters), [&](const char* l) { return lines(l) >= 2; });
  }
  // The task's processes still in the process table, below the program.
  static testing::TaskProcesses task_processes(pid_t program) {
    std::vector<std::string> lines;
    for (const char* l : kLetters) lines.push_back(std::string("velk-loop-") + l);
    return testing::TaskProcesses(program, std::move(lines));
  }

  // Starts the task and waits until all four loops run.
  void start_task(const Page& page, pid_t program, const std::string& chat) {
    for (const char* l : kLetters) fs::remove(task_file(l));
    script_task();
    const auto t0 = std::chrono::steady_clock::now();
    testing::invoke(page, "start_agent_task", {{"prompt", "install and keep working"}, {"chat", chat}});
    // Whatever the guards ask about these steps, the user says yes: the stop is under test here.
    ASSERT_TRUE(testing::wait_until([&] {
      if (testing::invoke(page, "get_agent_state")["status"] == "asking") {
        testing::answer_open_question(page, "ja");
      }
      return all_running();
    }, 120s, 100ms)) << testing::invoke(page, "get_agent_steps").dump() << "\n" << read(log_path());
    std::cout << "the task's four loops ran after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
              << " ms\n";
    ASSERT_EQ(task_processes(program).count(), 4) << "one process of each loop";
    ASSERT_EQ(testing::invoke(page, "get_agent_state")["status"], "running");
  }

  // How long after the key press (or the command, or the cancel) the task's processes must all be
  // gone and the answer be there: "at once", with the slack of a loaded machine.
  static constexpr auto kStopBudget = 15s;
  static std::chrono::milliseconds since(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }

  // Counted from `began` (the key press, or the command): when nothing of the task was left and
  // when the stop had answered (`answered`; none: the answer is in already), each within the budget.
  void expect_ended_in_time(pid_t program, std::chrono::steady_clock::time_point began,
                            const std::function<bool()>& answered = {}) {
    const auto task = task_processes(program);
    std::optional<std::chrono::milliseconds> gone_at, answered_at;
    testing::wait_until([&] {
      if (!gone_at && task.count() == 0) gone_at = since(began);
      if (!answered_at && (!answered || answered())) answered_at = since(began);
      return gone_at && answered_at;
    }, kStopBudget, 10ms);
    EXPECT_TRUE(gone_at) << task.count() << " processes of the task outlived the stop by " << kStopBudget.count() << " s";
    EXPECT_TRUE(answered_at) << "no answer within " << kStopBudget.count() << " s";
    std::cout << "gone after " << (gone_at ? gone_at->count() : -1) << " ms, answered after "
              << (answered_at ? answered_at->count() : -1) << " ms\n";
  }

  // After the stop's answer: no file grows any more.
  void expect_no_growth() {
    std::map<std::string, std::size_t> sizes;
    for (const char* l : kLetters) sizes[l] = lines(l);
    // Four periods of the loops: a survivor would have written twice at least.
    const bool grew = testing::wait_until([&] {
      return std::any_of(std::begin(kLetters), std::end(kLetters), [&](const char* l) { return lines(l) > sizes[l]; });
    }, 2s, 50ms);
    EXPECT_FALSE(grew) << "a: " << lines("a") - sizes["a"] << " b: " << lines("b") - sizes["b"]
                       << " c: " << lines("c") - sizes["c"] << " r: " << lines("r") - sizes["r"];
  }
};

TEST_F(TaskContainment, TheStopEndsEverythingTheTaskStartedByHotkeyAndByCommandAndACancelToo) {
  const std::string display = start_x_server();
  ASSERT_FALSE(display.empty()) << "Xvfb is required (installed by the set-up): " << read(home_ / "xvfb.txt");
  install_fake_apt();
  pid_t pid = -1;
  std::optional<Page> page;
  ASSERT_NO_FATAL_FAILURE(start_on(display, pid, page));
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  // The hotkey: counted from the key press, the task's processes are gone and the stop has
  // answered within the budget.
  ASSERT_NO_FATAL_FAILURE(start_task(*page, pid, "c-contain-1"));
  auto began = std::chrono::steady_clock::now();
  press(display, "ctrl+alt+Pause");
  const auto answered = [&] { return testing::stream_events(events.received(), "emergency_stop").size() == 2; };
  std::cout << "the hotkey, from the key press: ";
  expect_ended_in_time(pid, began, answered);
  ASSERT_TRUE(testing::wait_until(answered, 60s)) << events.received();
  expect_no_growth();
  const json by_key = testing::stream_events(events.received(), "emergency_stop")[1]["stopped"];
  EXPECT_EQ(by_key["task"], true);
  EXPECT_GE(by_key["processes"].get<int>(), 4) << by_key.dump();
  EXPECT_EQ(by_key["survivors"], 0) << by_key.dump() << "\n" << read(log_path());
  EXPECT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "cancelled"; }, 20s))
      << testing::invoke(*page, "get_agent_state").dump();

  // The command.
  ASSERT_NO_FATAL_FAILURE(start_task(*page, pid, "c-contain-2"));
  began = std::chrono::steady_clock::now();
  const json by_command = testing::invoke(*page, "emergency_stop");
  std::cout << "the command: ";
  expect_ended_in_time(pid, began);
  EXPECT_EQ(by_command["task"], true);
  EXPECT_GE(by_command["processes"].get<int>(), 4) << by_command.dump();
  EXPECT_EQ(by_command["survivors"], 0) << by_command.dump() << "\n" << read(log_path());
  expect_no_growth();
  EXPECT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "cancelled"; }, 20s))
      << testing::invoke(*page, "get_agent_state").dump();

  // The task's own cancel: its answer comes once the task's container is empty.
  ASSERT_NO_FATAL_FAILURE(start_task(*page, pid, "c-contain-3"));
  began = std::chrono::steady_clock::now();
  const json cancelled = testing::invoke(*page, "cancel_agent_task");
  std::cout << "the cancel: ";
  expect_ended_in_time(pid, began);
  // Answered like the stop: what it ended and what survived.
  EXPECT_EQ(cancelled["task"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["code"], 0) << cancelled.dump();
  EXPECT_GE(cancelled["processes"].get<int>(), 4) << cancelled.dump();
  EXPECT_EQ(cancelled["survivors"], 0) << cancelled.dump();
  expect_no_growth();
  EXPECT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "cancelled"; }, 20s))
      << testing::invoke(*page, "get_agent_state").dump();
  EXPECT_EQ(testing::invoke(*page, "emergency_stop")["processes"], 0) << "nothing of the tasks is left";
}

}  // namespace
}  // namespace velk::app
