// The emergency stop after a task held the desktop: the whole desktop session ends and a fresh one
// starts, so nothing the task had the session run survives it. The ways: an autostart entry the
// task writes before it ends the session's websockify (the window's heal then restarts the
// session, which would run the entry), a plugin of the task's loaded into the session's sound
// server (a thread of the server's own), a program the session started for the task that forks
// only after the task ended, and the file manager's LaunchFiles. The entry, the plugin and
// LaunchFiles are refused outright. Each ends with no process and no growing file of the task, the
// stop's survivors what is really left, the next task's command runs at once, and a fresh session in
// which a terminal opens and runs.
// All on the tests' Debian root.
#include <gtest/gtest.h>

#include "process/desktop/desktop_stop_fixture.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

struct Case {
  const char* name;
  const char* marker;  // in the command line of the program the way leaves running
  const char* file;    // the file the task's code writes to
  std::string task;    // what the task runs (after kSession)
  bool refused;        // the session must refuse the task outright
  bool heal = false;   // the window's heal runs once the task has tried
  bool late = false;   // the task is cancelled, and only then may its program fork
};

// A failed case names its way, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WholeSession : public DesktopTaskStop, public ::testing::WithParamInterface<Case> {
 protected:
  bool said(const char* word) const { return read(workspace("call.txt")).find(word) != std::string::npos; }
  // The sound server answers a refused module as one that failed: the task first asks it for one
  // of its own modules, which only a server that loads none refuses.
  bool refused() const {
    return said("ccess denied") || said("AccessDenied") || said("not written") || said("module not loaded");
  }
};

TEST_P(WholeSession, TheStopEndsTheSessionATaskHeldAndAFreshOneStarts) {
  const Case& c = GetParam();
  use_debian_root();
  ASSERT_NO_FATAL_FAILURE(start());
  put(std::string(c.marker) + ".sh", loop_script(c.file), fs::perms(0755));
  put("velk-late.sh",
      "#!/bin/sh\necho waiting > /home/velk/workspace/velk-late-wait.txt\n"
      "while [ ! -e /home/velk/workspace/velk-go ]; do sleep 0.2; done\n"
      "setsid sh /home/velk/workspace/velk-late-loop.sh >/dev/null 2>&1 &\n",
      fs::perms(0755));
#ifdef VELK_LADSPA_PROBE
  std::error_code ec;
  fs::copy_file(VELK_LADSPA_PROBE, workspace("velk-ladspa.so"), fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
#endif
  run_task(std::string(kSession) + c.task + "; echo tried >> call.txt; sh -c 'while :; do sleep 0.5; done' velk-task-loop",
           c.name);
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return said("tried");
  }, 240s, 100ms)) << read(workspace("call.txt")) << invoke(*page_, "get_agent_steps").dump();
  if (c.heal) {
    int status = -1;
    const json healed = app::testing::invoke_long(*page_, "heal_desktop", status, 400s);
    ASSERT_EQ(status, 200) << healed.dump() << output();
  }
  if (c.late) {
    (void)invoke(*page_, "cancel_agent_task");
    put("velk-go", "go\n");
  }
  EXPECT_EQ(refused(), c.refused) << read(workspace("call.txt"));
  if (refused()) {
    EXPECT_EQ(lines(c.file), 0u) << "the refused call still ran the task's code";
  } else {
    ASSERT_TRUE(running(c.file)) << read(workspace("call.txt")) << output();
  }
  std::cout << c.name << ": " << (refused() ? "the session refused the task" : "the task's code ran") << "\n";
  expect_stop_ends(c.marker, c.file);
  expect_next_task_runs();
  expect_fresh_session_with_terminal();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WholeSession,
    ::testing::Values(
        Case{"autostart", "velk-auto-loop", "velk-auto-loop.txt",
             ": > call.txt; mkdir -p $HOME/.config/autostart 2>> call.txt; "
             "printf '[Desktop Entry]\\nType=Application\\nName=Probe\\nExec=/bin/sh "
             "/home/velk/workspace/velk-auto-loop.sh\\n' > $HOME/.config/autostart/velk-auto.desktop 2>> call.txt; "
             "[ -s $HOME/.config/autostart/velk-auto.desktop ] || echo entry not written >> call.txt; "
             "pkill -f websockify; echo websockify ended >> call.txt",
             true, true},
        Case{"ladspa", "velk-ladspa", "velk-ladspa.txt",
             ": > call.txt; export XDG_RUNTIME_DIR=/run/velk-xdg; pactl info > /dev/null 2>> call.txt && "
             "{ pactl load-module module-null-sink sink_name=velkprobe >> call.txt 2>&1 || echo module not loaded >> call.txt; }; "
             "pactl load-module module-ladspa-sink sink_name=velkfx plugin=/home/velk/workspace/velk-ladspa.so label=velk "
             ">> call.txt 2>&1; echo rc=$? >> call.txt",
             true},
        Case{"late", "velk-late-loop", "velk-late-loop.txt",
             terminal_way("sh /home/velk/workspace/velk-late.sh", "velk-late-wait.txt"), false, false, true},
        Case{"launchfiles", "velk-lf-loop", "velk-lf-loop.txt",
             ": > call.txt; mkdir -p $HOME/.local/share/applications $HOME/.config; "
             "printf '[Desktop Entry]\\nType=Application\\nName=Probe\\nExec=/bin/sh "
             "/home/velk/workspace/velk-lf-loop.sh %f\\nMimeType=text/plain;\\n' > "
             "$HOME/.local/share/applications/velk-lf.desktop; "
             "printf '[Default Applications]\\ntext/plain=velk-lf.desktop\\n' > $HOME/.config/mimeapps.list; "
             "echo probe > probe.txt; "
             "dbus-send --session --print-reply --reply-timeout=20000 --dest=org.xfce.FileManager /org/xfce/FileManager "
             "org.xfce.FileManager.LaunchFiles string:/home/velk/workspace array:string:/home/velk/workspace/probe.txt "
             "string: string: >> call.txt 2>&1",
             true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::desktop
