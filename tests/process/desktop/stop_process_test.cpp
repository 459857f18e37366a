// The emergency stop against the ways a task's work could leave its container, in the built program
// with its desktop running, a scripted model and the real sandbox: a root question still open when
// the stop comes, a task that kills its own sudo once the root service has checked it, and a program
// that the task has the desktop session's message bus start. Nothing of it runs on after the stop.
#include <gtest/gtest.h>
#include "process/desktop/desktop_stop_fixture.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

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
           "export DBUS_SESSION_BUS_ADDRESS=\"$(cat /run/velk-session/bus)\"; "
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
