#pragma once
// The built program with its desktop running, a scripted model and the real sandbox, for the
// emergency stop's tests: a task is started, its work watched, the stop pressed and what is left
// looked for. The test of the chat agent's live view starts it the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "runtime/runtime.hpp"
#include "testkit/root_cache.hpp"
#include "testkit/skip.hpp"
#include "testkit/stub_server.hpp"

namespace velk::desktop::stop_testing {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;
using app::testing::TaskProcesses;

// Every record of a read /events stream in the order it came: (event, payload).
inline std::vector<std::pair<std::string, json>> all_events(const std::string& stream) {
  std::vector<std::pair<std::string, json>> out;
  std::istringstream lines(stream);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("data: ")) continue;
    json m = json::parse(line.substr(6), nullptr, false);
    if (m.is_object() && m["event"].is_string()) out.emplace_back(m["event"].get<std::string>(), m["payload"]);
  }
  return out;
}

// What every task here does first: the session's bus and display, in the workspace.
inline constexpr const char* kSession =
    "cd /home/velk/workspace; export DBUS_SESSION_BUS_ADDRESS=\"$(cat /run/velk-session/bus)\"; export DISPLAY=:7; ";

// A loop script that writes one line to `file` every half second.
inline std::string loop_script(const std::string& file) {
  return "#!/bin/sh\nwhile :; do echo x >> /home/velk/workspace/" + file + "; sleep 0.5; done\n";
}

// The desktop's own terminal shortcut pressed with the task's key tool, and `typed` typed into the
// terminal it opened (again until the workspace file `done` is there: the shell may not read yet
// when the window shows). The press is repeated every few seconds until a terminal shows: on a busy
// machine the session's shortcut daemon may not be listening yet when the task first presses.
inline std::string terminal_way(const std::string& typed, const std::string& done) {
  return ": > call.txt; w=; for i in $(seq 600); do "
         "[ $((i % 25)) = 1 ] && xdotool key ctrl+alt+t >> call.txt 2>&1; "
         "w=$(xdotool search --onlyvisible --class xfce4-terminal 2>/dev/null | head -1); [ -n \"$w\" ] && break; "
         "sleep 0.2; done; echo window=$w >> call.txt; [ -n \"$w\" ] || ps -eo pid,ppid,user,args >> call.txt; "
         "for i in $(seq 30); do [ -s " + done + " ] && break; xdotool windowactivate --sync $w >> call.txt 2>&1; "
         "xdotool type --delay 20 '" + typed + "'; xdotool key Return; sleep 2; done";
}

class DesktopTaskStop : public app::testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/xfce4-session", "/usr/bin/websockify", "/usr/bin/dbus-send"}) {
      if (!fs::exists(program)) VELK_SKIP_OR_FAIL() << program << " is not installed (scripts/install-deps)";
    }
    ASSERT_NO_FATAL_FAILURE(make_home("velk-dstop"));
  }

  // The program with its desktop running and its models pointed at the stub.
  // `before_desktop` runs once the program is up and before its desktop starts.
  void start(const std::function<void()>& before_desktop = {}) {
    std::mt19937 rng(std::random_device{}());
    const std::string display = start_x_server("1024x768x24", 200 + static_cast<int>(rng() % 500));
    ASSERT_FALSE(display.empty()) << read(home_ / "xvfb.txt");
    std::vector<std::string> env = env_;
    env.push_back("DISPLAY=" + display);
    env.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    pid_ = spawn({VELK_BINARY, "--headless"}, env, stdout_path(), home_ / "stderr.txt");
    ASSERT_GT(pid_, 0);
    page_ = page_address(0);
    ASSERT_TRUE(page_) << read(home_ / "stderr.txt");
    events_.emplace(*page_, httplib::Headers{{"X-Velk-Token", page_->token}});
    ASSERT_TRUE(wait_until([&] { return events_->seen(": connected\n\n"); }));
    app::testing::use_stub_model(*page_, model_.base_url(), "1:stub-model");
    int status = -1;
    if (debian_root_) {
      const json set_up = app::testing::invoke_long(*page_, "provision_sandbox", status, 20min);
      ASSERT_EQ(status, 200) << set_up.dump() << output();
    }
    if (before_desktop) before_desktop();
    const json started = app::testing::invoke_long(*page_, "start_desktop", status, 400s);
    ASSERT_EQ(status, 200) << started.dump() << output();
    ASSERT_EQ(started.value("state", ""), "running") << started.dump();
  }

  // The sandbox runs on the tests' Debian root (imported from the machine's root cache, set up
  // once by the root's own test) instead of this machine's system: its desktop is the one users
  // get, with its terminal and settings daemon. Called before start().
  void use_debian_root() {
    env_.insert(env_.end(), {"VELK_ENDPOINT_SANDBOX_IMAGES=http://127.0.0.1:9",
                             "VELK_SANDBOX_ROOT_CACHE=" + testkit::root_cache_dir().string(),
                             std::string("VELK_SANDBOX_ROOT_PRELOAD=") + testkit::kPreloadedPackage});
    debian_root_ = true;
  }
  fs::path in_root(const std::string& path) const { return home_ / ".velk" / "sandbox_distro" / "rootfs" / path; }

  std::string output() const { return read(log_path()) + read(home_ / "stderr.txt"); }
  fs::path in_box(const std::string& path) const { return home_ / ".velk" / "sandbox" / path; }
  fs::path workspace(const std::string& name) const { return in_box("home/velk/workspace/" + name); }
  std::size_t lines(const std::string& name) const {
    const std::string text = read(workspace(name));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string root_done(const std::string& id) const { return read(in_box("var/lib/velk-root/done/" + id)); }

  // The chat agent runs `line` and then keeps working; whatever its guards ask, the user says yes.
  void run_task(const std::string& line, const std::string& chat) {
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", line))));
    invoke(*page_, "start_agent_task", {{"prompt", "keep working"}, {"chat", chat}});
  }
  void say_yes_to_the_agent() {
    if (invoke(*page_, "get_agent_state")["status"] == "asking") app::testing::answer_open_question(*page_, "ja");
  }

  // The next root question the window is shown, the agent's own questions answered meanwhile.
  std::optional<json> next_root_ask() {
    std::optional<json> found;
    wait_until(
        [&] {
          say_yes_to_the_agent();
          const auto all = all_events(events_->received());
          for (; seen_ < all.size(); ++seen_) {
            if (all[seen_].first == "desktop-event" && all[seen_].second.value("kind", "") == "root_ask") {
              found = all[seen_++].second["ask"];
              return true;
            }
          }
          return false;
        },
        180s, 100ms);
    return found;
  }

  // The loop the task leaves running, seen working: a file of its own grows by two lines.
  bool running(const std::string& file) {
    return wait_until([&] {
      say_yes_to_the_agent();
      return lines(file) >= 2;
    }, 180s, 100ms);
  }

  // The emergency stop over the bridge, its answer and how long it took.
  json stop() {
    const auto began = std::chrono::steady_clock::now();
    json stopped = invoke(*page_, "emergency_stop");
    std::cout << "the stop answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms: " << stopped.dump() << "\n";
    return stopped;
  }

  // After the stop's answer: no process of `marker` is left below the program, and `file` grows no
  // more (over four periods of its loop, a survivor would have written twice).
  void expect_ended(const std::string& marker, const std::string& file) {
    const TaskProcesses left(pid_, {marker});
    EXPECT_TRUE(left.none_left()) << left.count() << " processes of " << marker << " outlived the stop";
    const std::size_t before = lines(file);
    EXPECT_FALSE(wait_until([&] { return lines(file) > before; }, 2s, 50ms)) << file << " still grows after the stop";
  }

  // Writes a file into the sandbox user's workspace (mode `mode`).
  void put(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(workspace(name).parent_path());
    std::ofstream(workspace(name)) << text;
    fs::permissions(workspace(name), mode);
  }

  // The stop pressed while `marker` runs: 2 s after its answer no process of `marker` is left, its
  // file grows no more, and the answer's survivors are what was really left (a program left
  // running is named, never hidden as "survivors 0").
  void expect_stop_ends(const std::string& marker, const std::string& file) {
    const json stopped = stop();
    const TaskProcesses left(pid_, {marker});
    const bool gone = left.none_left();
    const int count = left.count();
    EXPECT_TRUE(gone) << count << " processes of " << marker << " outlived the stop";
    EXPECT_EQ(stopped.value("survivors", 0) > 0, count > 0)
        << "the stop answered " << stopped.dump() << " while " << count << " processes of " << marker << " ran on";
    const std::size_t before = lines(file);
    EXPECT_FALSE(wait_until([&] { return lines(file) > before; }, 2s, 50ms)) << file << " still grows after the stop";
  }

  // Right after a stop that ended the whole session, the next task runs its first command: how long
  // that took from the stop's answer is printed, the deadline generous (a busy machine).
  void expect_next_task_runs() {
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] {
      const std::string now = invoke(*page_, "get_agent_state").value("status", "");
      return now != "running" && now != "asking" && now != "paused" && now != "planning";
    }, 120s, 50ms)) << invoke(*page_, "get_agent_state").dump();
    run_task("cd /home/velk/workspace && echo next >> velk-next.txt", "next");
    const bool ran = wait_until([&] {
      say_yes_to_the_agent();
      return lines("velk-next.txt") >= 1;
    }, 240s, 50ms);
    std::cout << "the next task's first command ran "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered).count()
              << " ms after the stop's answer\n";
    EXPECT_TRUE(ran) << "the task after the stop never ran its command: " << invoke(*page_, "get_agent_steps").dump()
                     << output();
  }

  // After a stop that ended the whole session: the desktop runs again, and a terminal opened in it
  // with the desktop's shortcut runs what is typed into it.
  void expect_fresh_session_with_terminal() {
    ASSERT_TRUE(wait_until([&] { return invoke(*page_, "get_desktop_status").value("state", "") == "running"; }, 400s,
                           200ms))
        << invoke(*page_, "get_desktop_status").dump() << output();
    // The stopped task has let go of the model first, so the next reply is the new task's.
    ASSERT_TRUE(wait_until([&] {
      const std::string now = invoke(*page_, "get_agent_state").value("status", "");
      return now != "running" && now != "asking" && now != "paused" && now != "planning";
    }, 120s, 100ms)) << invoke(*page_, "get_agent_state").dump();
    put("velk-after.sh", "#!/bin/sh\necho ready > /home/velk/workspace/velk-after.txt\n", fs::perms(0755));
    // The new task's own record of its calls (the agent does not overwrite a file it has not read).
    std::error_code ec;
    fs::remove(workspace("call.txt"), ec);
    run_task(std::string(kSession) + terminal_way("sh /home/velk/workspace/velk-after.sh", "velk-after.txt"), "after");
    EXPECT_TRUE(wait_until([&] {
      say_yes_to_the_agent();
      return lines("velk-after.txt") >= 1;
    }, 240s, 100ms)) << "no terminal ran in the fresh session: " << read(workspace("call.txt"))
                       << invoke(*page_, "get_agent_steps").dump();
  }

  // A desktop session's own bus runs in the sandbox with the desktop's settings; a bus of the
  // session defaults carrying this program's home was started for the program through the X
  // display (GIO's fallback when it connects without a bus), and outlives it.
  void TearDown() override {
    EXPECT_EQ(util::testing::session_buses_carrying("HOME=" + home_.string()).size(), 0u) << "the program started a session bus of its own on its display";
    ProgramFixture::TearDown();
  }

  pid_t pid_ = -1;
  std::optional<Page> page_;
  std::optional<EventReader> events_;
  std::size_t seen_ = 0;
  bool debian_root_ = false;
  testkit::OllamaStub model_;
};

}  // namespace velk::desktop::stop_testing
