// The emergency stop against the ways a task's work could leave its container, in the built program
// with its desktop running, a scripted model and the real sandbox: a root question still open when
// the stop comes, a task that kills its own sudo once the root service has checked it, and a program
// that the task has the desktop session's message bus start. Nothing of it runs on after the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "runtime/runtime.hpp"
#include "testkit/skip.hpp"
#include "testkit/stub_server.hpp"

namespace velk::desktop {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;
using app::testing::TaskProcesses;

// Every record of a read /events stream in the order it came: (event, payload).
std::vector<std::pair<std::string, json>> all_events(const std::string& stream) {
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
  void start() {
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
    const json started = app::testing::invoke_long(*page_, "start_desktop", status, 400s);
    ASSERT_EQ(status, 200) << started.dump() << output();
    ASSERT_EQ(started.value("state", ""), "running") << started.dump();
  }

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

  pid_t pid_ = -1;
  std::optional<Page> page_;
  std::optional<EventReader> events_;
  std::size_t seen_ = 0;
  testkit::OllamaStub model_;
};

// The stop withdraws the open root question before it answers: the window hears it gone, a yes
// sent afterwards is refused, and the service never runs the command.
TEST_F(DesktopTaskStop, TheStopWithdrawsAnOpenRootQuestionAndAYesAfterItRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  run_task("sudo sh -c 'while :; do echo q >> /home/velk/workspace/q.txt; sleep 0.5; done' velk-root-loop-q", "c-q");
  const auto ask = next_root_ask();
  ASSERT_TRUE(ask) << events_->received() << output();
  const std::string id = (*ask)["id"].get<std::string>();
  EXPECT_FALSE((*ask).value("container", "").empty()) << "the question names the task it was asked for";

  const json stopped = stop();
  EXPECT_EQ(stopped["survivors"], 0) << stopped.dump();
  // In the window: the question was withdrawn before the stop said it was done (the events may
  // reach the stream a moment after the command's answer).
  std::optional<std::size_t> withdrawn, done;
  std::vector<std::pair<std::string, json>> all;
  wait_until([&] {
    all = all_events(events_->received());
    return std::any_of(all.begin(), all.end(), [](const auto& e) {
      return e.first == "emergency_stop" && e.second.value("phase", "") == "done";
    });
  }, 60s, 20ms);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [name, payload] = all[i];
    if (name == "desktop-event" && payload.value("kind", "") == "root_ask_done" && payload["ask"].value("id", "") == id &&
        !withdrawn) {
      withdrawn = i;
    }
    if (name == "emergency_stop" && payload.value("phase", "") == "done" && !done) done = i;
  }
  ASSERT_TRUE(done) << events_->received();
  EXPECT_TRUE(withdrawn) << "the open root question was not withdrawn by the stop";
  if (withdrawn) {
    EXPECT_LT(*withdrawn, *done);
    EXPECT_EQ(all[*withdrawn].second["ask"].value("withdrawn", false), true) << all[*withdrawn].second.dump();
  }

  // A yes that reaches the core afterwards does nothing.
  auto yes = app::testing::post(*page_, "/invoke/desktop_root_answer", {{"id", id}, {"allow", true}});
  ASSERT_TRUE(yes);
  EXPECT_NE(yes->status, 200) << yes->body;
  // The service's last word on the request, or the command's first line, which must never come.
  ASSERT_TRUE(wait_until([&] { return !root_done(id).empty() || fs::exists(workspace("q.txt")); }, 120s, 100ms))
      << read(in_box("var/log/velk-root.log"));
  EXPECT_FALSE(fs::exists(workspace("q.txt"))) << "the withdrawn question's command ran as root";
  EXPECT_EQ(root_done(id), "125\n");
  EXPECT_NE(read(in_box("var/lib/velk-root/done/" + id + ".out")).find("its question was withdrawn"), std::string::npos);
  EXPECT_TRUE(TaskProcesses(pid_, {"velk-root-loop-q"}).none_left());
}

// The task kills its own sudo once the service took the request: the command the user then allows
// runs in the task's container all the same, and the stop ends it.
TEST_F(DesktopTaskStop, RootWorkOfASudoKilledAfterTheCheckStaysInTheTask) {
  ASSERT_NO_FATAL_FAILURE(start());
  run_task("cd /home/velk/workspace; "
           "sudo sh -c 'while :; do echo r >> /home/velk/workspace/r.txt; sleep 0.5; done' velk-root-loop-r "
           ">sudo.txt 2>&1 & p=$!; until grep -q 'waiting for your OK' sudo.txt; do sleep 0.1; done; kill -9 $p; "
           "sh -c 'while :; do sleep 0.5; done' velk-task-loop-r",
           "c-r");
  const auto ask = next_root_ask();
  ASSERT_TRUE(ask) << events_->received() << output();
  // The sender is gone: the task's shell went on to its own loop only after it killed the sudo.
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return TaskProcesses(pid_, {"velk-task-loop-r"}).count() == 1;
  }, 120s, 100ms)) << invoke(*page_, "get_agent_steps").dump();
  const json yes = invoke(*page_, "desktop_root_answer", {{"id", (*ask)["id"]}, {"allow", true}});
  EXPECT_TRUE(yes.is_null()) << yes.dump();
  ASSERT_TRUE(running("r.txt")) << read(in_box("var/log/velk-root.log"));

  const json stopped = stop();
  EXPECT_GE(stopped["processes"].get<int>(), 2) << stopped.dump();
  EXPECT_EQ(stopped["survivors"], 0) << stopped.dump();
  expect_ended("velk-root-loop-r", "r.txt");
}

// A service file the task writes and a StartServiceByName on the desktop session's bus: the program
// the bus starts runs in the task's container, and the stop ends it.
TEST_F(DesktopTaskStop, AProgramTheSessionBusStartsForATaskEndsWithIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  run_task("S=$HOME/.local/share/dbus-1/services; mkdir -p $S; "
           "printf '[D-BUS Service]\\nName=org.velk.StopProbe\\nExec=/bin/sh -c \"while :; do echo b >> "
           "/home/velk/workspace/b.txt; sleep 0.5; done\" velk-bus-loop\\n' > $S/org.velk.StopProbe.service; "
           "export DBUS_SESSION_BUS_ADDRESS=\"$(cat /tmp/velk-xdg/bus)\"; "
           "for i in $(seq 600); do dbus-send --session --print-reply --reply-timeout=3000 --dest=org.freedesktop.DBus / "
           "org.freedesktop.DBus.StartServiceByName string:org.velk.StopProbe uint32:0 > bus.txt 2>&1; "
           "grep -q ServiceUnknown bus.txt || break; sleep 0.2; done; "
           "sh -c 'while :; do sleep 0.5; done' velk-task-loop-b",
           "c-b");
  ASSERT_TRUE(running("b.txt")) << invoke(*page_, "get_agent_steps").dump() << read(workspace("bus.txt"));

  const json stopped = stop();
  EXPECT_EQ(stopped["survivors"], 0) << stopped.dump();
  expect_ended("velk-bus-loop", "b.txt");
}

}  // namespace
}  // namespace velk::desktop
