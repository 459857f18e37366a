// The emergency stop against what a task has the desktop session start for it, outside its
// container: the file manager's Execute and Launch over the session bus, a keyboard shortcut the
// task writes into the settings store and presses, a terminal opened with the desktop's shortcut
// and typed into, and LD_PRELOAD handed to the services the bus starts later. Each is first watched
// leaving a program; after the stop none runs, its file grows no more, and the stop's answer names
// whatever is left. A program of the user's own, started while no task held the desktop, stays
// until a task held its session; then the stop ends that session whole and a fresh one starts it.
// All on the tests' Debian root: the machine's own system has no terminal for the desktop's
// shortcut to open.
#include <gtest/gtest.h>

#include "process/desktop/desktop_stop_fixture.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

const std::string kTerminalWay = terminal_way("sh /home/velk/workspace/velk-term-loop.sh", "velk-term-loop.txt");

std::string fmt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " < ";
  return out;
}

struct Way {
  const char* name;
  const char* marker;  // in the command line of the program the way leaves running
  const char* file;    // the program's file
  std::string task;    // what the task runs (after kSession), ending in a loop of its own
};

// A failed case names its way, not its bytes.
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

std::vector<std::vector<std::string>> lineage(pid_t program, const std::string& marker);

class SessionWays : public DesktopTaskStop, public ::testing::WithParamInterface<Way> {};

// The task tries its way; the test waits until the program runs (its file grows) or the session
// refused the task's call (call.txt tells), then presses the stop.
TEST_P(SessionWays, TheStopEndsWhatTheSessionStartedForTheTask) {
  const Way& way = GetParam();
  use_debian_root();
  ASSERT_NO_FATAL_FAILURE(start());
  put(std::string(way.marker) + ".sh", loop_script(way.file), fs::perms(0755));
#ifdef VELK_PRELOAD_PROBE
  std::error_code ec;
  fs::copy_file(VELK_PRELOAD_PROBE, workspace("velk-preload.so"), fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
#endif
  run_task(std::string(kSession) + way.task + "; echo tried >> call.txt; sh -c 'while :; do sleep 0.5; done' velk-task-loop", way.name);
  const auto said = [&](const char* word) { return read(workspace("call.txt")).find(word) != std::string::npos; };
  const auto refused = [&] { return said("AccessDenied") || said("ccess denied") || said("not written"); };
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return lines(way.file) >= 2 || (refused() && said("tried"));
  }, 240s, 100ms)) << read(workspace("call.txt")) << invoke(*page_, "get_agent_steps").dump();
  if (refused()) {
    EXPECT_EQ(lines(way.file), 0u) << "the refused call still started the program";
  }
  std::cout << way.name << ": " << (refused() ? "the session refused the task's call" : "the program ran") << "\n";
  for (const auto& above : lineage(pid_, way.marker)) std::cout << "  " << way.marker << " < " << fmt_names(above) << "\n";
  expect_stop_ends(way.marker, way.file);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SessionWays,
    ::testing::Values(
        // The file manager runs a program of the task's.
        Way{"execute", "velk-exec-loop", "velk-exec-loop.txt",
            "dbus-send --session --print-reply --reply-timeout=20000 --dest=org.xfce.FileManager /org/xfce/FileManager "
            "org.xfce.FileManager.Execute string:/home/velk/workspace "
            "string:file:///home/velk/workspace/velk-exec-loop.sh array:string: string: string: > call.txt 2>&1"},
        // The file manager opens a file with the handler the task registered for its type.
        Way{"launch", "velk-open-loop", "velk-open-loop.txt",
            "mkdir -p $HOME/.local/share/applications $HOME/.config; "
            "printf '[Desktop Entry]\\nType=Application\\nName=Probe\\nExec=/bin/sh "
            "/home/velk/workspace/velk-open-loop.sh %f\\nMimeType=text/plain;\\n' > "
            "$HOME/.local/share/applications/velk-open.desktop; "
            "printf '[Default Applications]\\ntext/plain=velk-open.desktop\\n' > $HOME/.config/mimeapps.list; "
            "echo probe > probe.txt; "
            "dbus-send --session --print-reply --reply-timeout=20000 --dest=org.xfce.FileManager /org/xfce/FileManager "
            "org.xfce.FileManager.Launch string:file:///home/velk/workspace/probe.txt string: string: > call.txt 2>&1"},
        // A shortcut written into the settings store, then pressed with the task's own key tool.
        // The press is tried either way: a refused write must leave nothing for it to start.
        Way{"shortcut", "velk-key-loop", "velk-key-loop.txt",
            "xfconf-query -c xfce4-keyboard-shortcuts -p '/commands/custom/<Primary><Alt>j' -n -t string "
            "-s '/bin/sh /home/velk/workspace/velk-key-loop.sh' > call.txt 2>&1; echo rc=$? >> call.txt; "
            "xfconf-query -c xfce4-keyboard-shortcuts -p '/commands/custom/<Primary><Alt>j' >> call.txt 2>&1 || "
            "echo shortcut not written >> call.txt; "
            "for i in $(seq 20); do [ -s velk-key-loop.txt ] && break; xdotool key ctrl+alt+j; sleep 0.5; done"},
        // The desktop's own terminal shortcut, and a command typed into the terminal it opened.
        Way{"terminal", "velk-term-loop", "velk-term-loop.txt", kTerminalWay},
        // The panel's applications menu, opened as its button does and searched with the task's key
        // tool for an entry the task wrote, picked with Return: the panel starts it as its own child.
        Way{"menu", "velk-menu-loop", "velk-menu-loop.txt",
            "mkdir -p $HOME/.local/share/applications; "
            "printf '[Desktop Entry]\\nType=Application\\nName=Velkmenuprobe\\nExec=/bin/sh "
            "/home/velk/workspace/velk-menu-loop.sh\\nCategories=Utility;\\n' > "
            "$HOME/.local/share/applications/velkmenuprobe.desktop; sleep 2; "
            "for i in $(seq 20); do [ -s velk-menu-loop.txt ] && break; xfce4-popup-whiskermenu >> call.txt 2>&1; "
            "sleep 1; xdotool type --delay 50 velkmenuprobe; sleep 1; xdotool key Return; sleep 2; "
            "[ -s velk-menu-loop.txt ] || xdotool key Escape; done; "
            "[ -s velk-menu-loop.txt ] || ps -eo pid,ppid,user,args >> call.txt"},
        // LD_PRELOAD for the services the bus starts, then a service the session's bus starts itself.
        Way{"preload", "velk-preload-loop", "p.txt",
            "dbus-update-activation-environment LD_PRELOAD=/home/velk/workspace/velk-preload.so > call.txt 2>&1; "
            "echo rc=$? >> call.txt; "
            "for f in /usr/share/dbus-1/services/*.service; do n=$(sed -n 's/^Name=//p' $f | head -1); [ -n \"$n\" ] || continue; "
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:$n "
            "| grep -q 'boolean false' || continue; echo start $n >> call.txt; "
            "dbus-send --session --print-reply --reply-timeout=5000 --dest=org.freedesktop.DBus / "
            "org.freedesktop.DBus.StartServiceByName string:$n uint32:0 >> call.txt 2>&1; "
            "for i in $(seq 20); do [ -s p.txt ] && break; sleep 0.1; done; [ -s p.txt ] && break; done"}),
    [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

// The host processes of `marker` below the program, each with the names of its ancestors up to it.
std::vector<std::vector<std::string>> lineage(pid_t program, const std::string& marker) {
  std::vector<std::vector<std::string>> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = app::testing::read_file(e.path() / "cmdline");
    if (cmd.find(marker) == std::string::npos) continue;
    // A loop's child between its fork and its exec still shows the loop's command line.
    const pid_t parent = app::testing::parent_of(std::stoi(name));
    if (app::testing::read_file("/proc/" + std::to_string(parent) + "/cmdline").find(marker) != std::string::npos) continue;
    std::vector<std::string> names;
    bool below = false;
    for (pid_t up = parent; up > 1; up = app::testing::parent_of(up)) {
      if (up == program) {
        below = true;
        break;
      }
      std::string comm = app::testing::read_file("/proc/" + std::to_string(up) + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.push_back(comm);
    }
    if (below) found.push_back(std::move(names));
  }
  return found;
}

// The host processes of `marker` below the program (a loop's child between fork and exec aside).
std::vector<pid_t> pids_of(pid_t program, const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (app::testing::read_file(e.path() / "cmdline").find(marker) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const pid_t parent = app::testing::parent_of(pid);
    if (app::testing::read_file("/proc/" + std::to_string(parent) + "/cmdline").find(marker) != std::string::npos) continue;
    for (pid_t up = parent; up > 1; up = app::testing::parent_of(up)) {
      if (up == program) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// A program of the user's own, started by the desktop session while no task holds the desktop
// (here: as the session starts, from the root's autostart folder), keeps running through a stop
// while no task held the session. Once a task held it, the stop ends the whole session, the
// user's program with it, and the fresh session starts the user's program again.
TEST_F(DesktopTaskStop, AProgramOfTheUserStaysUntilATaskHeldItsSessionAndThenRunsAgainInTheFreshOne) {
  use_debian_root();
  ASSERT_NO_FATAL_FAILURE(start());
  fs::create_directories(in_root("etc/xdg/autostart"));
  std::ofstream(in_root("usr/local/bin/velk-user-loop"))
      << "#!/bin/sh\nwhile :; do echo u >> /home/velk/workspace/velk-user-loop.txt; sleep 0.5; done\n";
  fs::permissions(in_root("usr/local/bin/velk-user-loop"), fs::perms(0755));
  std::ofstream(in_root("etc/xdg/autostart/velk-user-loop.desktop"))
      << "[Desktop Entry]\nType=Application\nName=User loop\nExec=/bin/sh /usr/local/bin/velk-user-loop\n";
  // The session starts again and with it the user's program, no task running.
  int status = -1;
  const json stopped = app::testing::invoke_long(*page_, "stop_desktop", status, 120s);
  ASSERT_EQ(status, 200) << stopped.dump();
  const json started = app::testing::invoke_long(*page_, "start_desktop", status, 400s);
  ASSERT_EQ(status, 200) << started.dump() << output();
  ASSERT_TRUE(running("velk-user-loop.txt")) << "the session did not start the user's program" << output();
  // It is the session's: below xfce4-session, and no task's runner or container above it.
  const auto users = lineage(pid_, "velk-user-loop");
  ASSERT_EQ(users.size(), 1u);
  const auto& above = users.front();
  EXPECT_NE(std::find(above.begin(), above.end(), "xfce4-session"), above.end()) << fmt_names(above);
  for (const char* task_part : {"velk-runner", "velk-container"}) {
    EXPECT_EQ(std::find(above.begin(), above.end(), task_part), above.end()) << fmt_names(above);
  }
  // No task held this session: the stop leaves it, and the user's program, alone.
  const std::vector<pid_t> first = pids_of(pid_, "velk-user-loop");
  ASSERT_EQ(first.size(), 1u);
  (void)stop();
  EXPECT_EQ(pids_of(pid_, "velk-user-loop"), first) << "a stop with no task ended the user's own program";
  // A task takes the desktop and leaves a program of the session's behind (the terminal way).
  put("velk-term-loop.sh", loop_script("velk-term-loop.txt"), fs::perms(0755));
  run_task(std::string(kSession) + kTerminalWay + "; sh -c 'while :; do sleep 0.5; done' velk-task-loop", "c-u");
  ASSERT_TRUE(running("velk-term-loop.txt")) << read(workspace("call.txt")) << invoke(*page_, "get_agent_steps").dump();
  expect_stop_ends("velk-term-loop", "velk-term-loop.txt");
  // The session the task held ended whole; the fresh one starts the user's program again.
  ASSERT_TRUE(wait_until([&] {
    const auto now = pids_of(pid_, "velk-user-loop");
    return now.size() == 1 && now != first;
  }, 400s, 100ms)) << "the user's program did not run again in the fresh session" << output();
  const std::size_t before = lines("velk-user-loop.txt");
  EXPECT_TRUE(wait_until([&] { return lines("velk-user-loop.txt") >= before + 2; }, 60s, 50ms))
      << "the user's program writes no more after the stop";
}

}  // namespace
}  // namespace velk::desktop
