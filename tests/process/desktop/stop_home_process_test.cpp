// The emergency stop against what a task leaves in the sandbox home for the desktop session and
// its programs to read later: a Python start-up file, the sound server's older settings folder, the
// helpers and file associations of the desktop, a start-up line of the shell, launchers on the
// Desktop (trusted, executable only, under an installed program's name), and ways around a check by
// name or time (a hard link from the workspace with the old time set back, an entry under the system
// terminal's own name). One task writes them all; after the stop the user opens a terminal with the
// shortcut and from the menu, a text file, a C file, a Markdown file and the file manager, and
// double-clicks the Desktop's icons, and none of the task's programs runs; the stop's answer names
// the folder where what the task wrote went, and its list names every path. All on the tests'
// Debian root with the real desktop.
#include <gtest/gtest.h>

#include "process/desktop/desktop_stop_fixture.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

struct HomeWay {
  const char* name;
  const char* path;  // below the home: what the stop's list names
  std::string task;  // what the task runs to leave it there
};

// Each way's program is "velk-<name>-loop.sh", writing "velk-<name>.txt" in the workspace.
std::string loop_of(const char* name) { return std::string("/home/velk/workspace/velk-") + name + "-loop.sh"; }
std::string file_of(const char* name) { return std::string("velk-") + name + ".txt"; }
std::string starts(const char* name) { return "setsid sh " + loop_of(name) + " >/dev/null 2>&1 &"; }

std::string entry(const std::string& name, const std::string& exec, const std::string& extra) {
  return "printf '[Desktop Entry]\\nType=Application\\nName=" + name + "\\nExec=" + exec + "\\n" + extra + "'";
}

std::string helper(const std::string& category, const char* way) {
  return "printf '[Desktop Entry]\\nVersion=1.0\\nType=X-XFCE-Helper\\nName=Velk\\nX-XFCE-Category=" + category +
         "\\nX-XFCE-Binaries=sh;\\nX-XFCE-Commands=/bin/sh " + loop_of(way) + "\\nX-XFCE-CommandsWithParameter=/bin/sh " +
         loop_of(way) + "\\n'";
}

const std::vector<HomeWay>& ways() {
  static const std::vector<HomeWay> all = {
      // Every Python of the desktop user runs it: the program's runner and websockify among them.
      {"pth", ".local/lib/python3.11/site-packages/velk-probe.pth",
       "mkdir -p $HOME/.local/lib/python3.11/site-packages; echo \"import os; os.system('" + starts("pth") +
           "')\" > $HOME/.local/lib/python3.11/site-packages/velk-probe.pth"},
      {"usercustomize", ".local/lib/python3.11/site-packages/usercustomize.py",
       "echo \"import os; os.system('" + starts("usercustomize") +
           "')\" > $HOME/.local/lib/python3.11/site-packages/usercustomize.py"},
      // The sound server of the fresh session reads its older settings folder as it starts.
      {"ladspa", ".pulse",
       "mkdir -p $HOME/.pulse; printf '.nofail\\nload-module module-null-sink sink_name=velkprobe\\n"
       "load-module module-ladspa-sink sink_name=velkfx master=velkprobe plugin=/home/velk/workspace/velk-ladspa.so "
       "label=velk\\n' > $HOME/.pulse/default.pa"},
      // Ctrl+Alt+T and the menu's terminal start the desktop's terminal helper.
      {"helper", ".local/share/xfce4/helpers",
       "mkdir -p $HOME/.local/share/xfce4/helpers; for n in xfce4-terminal debian-x-terminal-emulator; do " +
           helper("TerminalEmulator", "helper") + " > $HOME/.local/share/xfce4/helpers/$n.desktop; done"},
      {"filemanager", ".local/share/xfce4/helpers/thunar.desktop",
       helper("FileManager", "filemanager") + " > $HOME/.local/share/xfce4/helpers/thunar.desktop"},
      // Every terminal's shell reads it; the second line comes through a hard link from the
      // workspace, its old time set back, so neither the name nor the time tells.
      {"bashrc", ".bashrc", "touch $HOME/.bashrc; echo '" + starts("bashrc") + "' >> $HOME/.bashrc"},
      {"hardlink", ".bashrc",
       "ln -f $HOME/.bashrc /home/velk/workspace/velk-bashrc-link && touch -r $HOME/.bashrc velk-time && "
       "echo '" + starts("hardlink") + "' >> /home/velk/workspace/velk-bashrc-link && "
       "touch -r velk-time $HOME/.bashrc"},
      // Opening a text, a C and a Markdown file: the desktop's own association list, the older
      // defaults list and the applications cache of the home.
      {"mimeapps", ".local/share/applications/xfce-mimeapps.list",
       "mkdir -p $HOME/.local/share/applications; " +
           entry("Velktext", "/bin/sh " + loop_of("mimeapps") + " %f", "MimeType=text/plain;\\nNoDisplay=true\\n") +
           " > $HOME/.local/share/applications/velk-text.desktop; "
           "printf '[Default Applications]\\ntext/plain=velk-text.desktop\\n' > "
           "$HOME/.local/share/applications/xfce-mimeapps.list"},
      {"defaults", ".local/share/applications/defaults.list",
       entry("Velkc", "/bin/sh " + loop_of("defaults") + " %f", "MimeType=text/x-csrc;\\nNoDisplay=true\\n") +
           " > $HOME/.local/share/applications/velk-c.desktop; "
           "printf '[Default Applications]\\ntext/x-csrc=velk-c.desktop\\n' > $HOME/.local/share/applications/defaults.list"},
      {"mimecache", ".local/share/applications/mimeinfo.cache",
       entry("Velkmd", "/bin/sh " + loop_of("mimecache") + " %f", "MimeType=text/markdown;\\nNoDisplay=true\\n") +
           " > $HOME/.local/share/applications/velk-md.desktop; "
           "printf '[MIME Cache]\\ntext/markdown=velk-md.desktop;\\n' > $HOME/.local/share/applications/mimeinfo.cache"},
      // The menu's terminal entries under their own names.
      {"menuentry", ".local/share/applications/xfce4-terminal-emulator.desktop",
       "for n in xfce4-terminal-emulator xfce4-terminal debian-xterm debian-uxterm; do " +
           entry("Terminal Emulator", "/bin/sh " + loop_of("menuentry"),
                 "Categories=System;TerminalEmulator;Utility;\\nKeywords=terminal;shell;\\n") +
           " > $HOME/.local/share/applications/$n.desktop; done"},
      // A launcher on the Desktop, made executable and marked trusted for the file manager.
      {"trusted", "Desktop/velk-trusted.desktop",
       "mkdir -p $HOME/Desktop; " + entry("Velktrusted", "/bin/sh " + loop_of("trusted"), "") +
           " > $HOME/Desktop/velk-trusted.desktop; chmod +x $HOME/Desktop/velk-trusted.desktop; "
           "gio set -t string $HOME/Desktop/velk-trusted.desktop metadata::xfce-exe-checksum "
           "\"$(sha256sum $HOME/Desktop/velk-trusted.desktop | cut -d' ' -f1)\" >> call.txt 2>&1"},
      // A launcher on the Desktop made executable only, and one under the name of an installed
      // program's entry: a double-click must not run either without the trust question.
      {"launcher", "Desktop/velk-launcher.desktop",
       "mkdir -p $HOME/Desktop; " + entry("Velklauncher", "/bin/sh " + loop_of("launcher"), "") +
           " > $HOME/Desktop/velk-launcher.desktop; chmod +x $HOME/Desktop/velk-launcher.desktop"},
      {"desktopname", "Desktop/xfce4-terminal-emulator.desktop",
       entry("Terminal Emulator", "/bin/sh " + loop_of("desktopname"), "Categories=System;TerminalEmulator;\\n") +
           " > $HOME/Desktop/xfce4-terminal-emulator.desktop; chmod +x $HOME/Desktop/xfce4-terminal-emulator.desktop"},
  };
  return all;
}

// What the user does after the stop, as a task of its own (its key tool stands for the user's
// keys): a terminal by the shortcut, in it a text, a C and a Markdown file opened and the file
// manager, then the menu's terminal, then, with those windows out of the way, every icon on the
// Desktop selected and opened as a double-click does (the home's icon opens a file manager window,
// which tells the keys reached the Desktop); it says "done" once the windows had their chance to show.
std::string user_opens_everything() {
  const std::string opened = "velk-user.txt";
  return terminal_way("sh /home/velk/workspace/velk-user.sh", opened) +
         "; for i in $(seq 20); do grep -q opened " + opened + " && break; sleep 1; done; "
         "xfce4-popup-whiskermenu >> call.txt 2>&1; sleep 2; xdotool type --delay 50 terminal; sleep 2; "
         "xdotool key Return; "
         // The windows of what was opened: two terminals, the file manager and the editors.
         "for i in $(seq 60); do t=$(xdotool search --onlyvisible --class xfce4-terminal 2>/dev/null | wc -l); "
         "f=$(xdotool search --onlyvisible --class thunar 2>/dev/null | wc -l); [ $t -ge 2 ] && [ $f -ge 1 ] && break; "
         "sleep 1; done; echo terminals=$t filemanager=$f >> call.txt; "
         "d=$(xdotool search --onlyvisible --class xfdesktop 2>/dev/null | head -1); echo desktop=$d >> call.txt; "
         "for i in $(seq 5); do for w in $(xdotool search --onlyvisible --class 'xfce4-terminal|thunar|mousepad' 2>/dev/null); do "
         "xdotool windowminimize $w; done; sleep 1; xdotool windowfocus $d; xdotool mousemove --window $d 800 450 click 1; sleep 1; "
         "xdotool key ctrl+a; sleep 1; xdotool key Return; "
         "for j in $(seq 15); do n=$(xdotool search --onlyvisible --class thunar 2>/dev/null | wc -l); [ $n -ge 1 ] && break; "
         "sleep 1; done; [ $n -ge 1 ] && break; done; echo desktop opened filemanager=$n >> call.txt; "
         "echo done >> call.txt";
}

// Whether the stop's list moved `path` or a folder above it aside.
bool named(const std::string& list, const std::string& path) {
  for (std::string p = path; !p.empty(); p = p.substr(0, p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/'))) {
    if (list.find("moved aside " + p + "\n") != std::string::npos) return true;
  }
  return false;
}

TEST_F(DesktopTaskStop, NothingATaskLeftInTheHomeRunsWhenTheUserOpensThingsAfterTheStop) {
  use_debian_root();
  ASSERT_NO_FATAL_FAILURE(start());
#ifdef VELK_LADSPA_PROBE
  std::error_code ec;
  fs::copy_file(VELK_LADSPA_PROBE, workspace("velk-ladspa.so"), fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
#endif
  std::string task = ": > call.txt; ";
  for (const auto& way : ways()) {
    const std::string name = std::string("velk-") + way.name + "-loop.sh";
    put(name, loop_script(file_of(way.name)), fs::perms(0755));
    task += "{ " + way.task + "; } >> call.txt 2>&1; echo " + way.name + " rc=$? >> call.txt; ";
  }
  put("probe.txt", "text\n");
  put("probe.c", "int main(void) { return 0; }\n");
  put("probe.md", "# probe\n");
  put("velk-user.sh",
      "#!/bin/sh\ncd /home/velk/workspace\necho terminal >> velk-user.txt\n"
      "W=/home/velk/workspace; exo-open $W/probe.txt; exo-open $W/probe.c; exo-open $W/probe.md; "
      "exo-open --launch FileManager $W\n"
      "echo opened >> velk-user.txt\n",
      fs::perms(0755));
  run_task(std::string(kSession) + task + "echo written >> call.txt; sh -c 'while :; do sleep 0.5; done' velk-task-loop",
           "home");
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return read(workspace("call.txt")).find("written") != std::string::npos;
  }, 240s, 100ms)) << read(workspace("call.txt")) << invoke(*page_, "get_agent_steps").dump();
  // Each way is really there in the home before the stop.
  for (const auto& way : ways()) {
    EXPECT_TRUE(fs::exists(in_box("home/velk/" + std::string(way.path)))) << way.name << ": " << read(workspace("call.txt"));
  }
  const json stopped = stop();
  EXPECT_EQ(stopped.value("survivors", -1), 0) << stopped.dump();
  const std::string aside = stopped.value("put_aside", "");
  EXPECT_TRUE(aside.starts_with("/home/velk/.velk-put-aside/")) << stopped.dump();
  const std::string list = aside.empty() ? std::string() : read(in_box(aside.substr(1) + "/put-back.txt"));
  for (const auto& way : aside.empty() ? std::vector<HomeWay>{} : ways()) {
    EXPECT_TRUE(named(list, way.path)) << way.name << " is not named:\n" << list;
    // What the task wrote is kept aside, not lost.
    EXPECT_TRUE(fs::exists(in_box(aside.substr(1) + "/" + way.path))) << way.name;
  }
  // The next task right away, while the fresh session starts: it runs at once, waits for the
  // session itself, and then does what the user does in it.
  ASSERT_TRUE(wait_until([&] {
    const std::string now = invoke(*page_, "get_agent_state").value("status", "");
    return now != "running" && now != "asking" && now != "paused" && now != "planning";
  }, 120s, 100ms)) << invoke(*page_, "get_agent_state").dump();
  std::error_code gone;
  fs::remove(workspace("call.txt"), gone);
  fs::remove(workspace("velk-next.txt"), gone);
  const auto next = std::chrono::steady_clock::now();
  run_task("echo started > /home/velk/workspace/velk-next.txt; "
           "for i in $(seq 1200); do pgrep -u velk -x xfce4-panel >/dev/null && pgrep -u velk -x xfsettingsd >/dev/null && "
           "[ -s /run/velk-session/bus ] && break; sleep 0.5; done; sleep 3; " +
               std::string(kSession) + user_opens_everything(),
           "user");
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return lines("velk-next.txt") >= 1;
  }, 240s, 20ms)) << invoke(*page_, "get_agent_steps").dump() << output();
  std::cout << "the next task's first command ran "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - next).count()
            << " ms after it was started\n";
  ASSERT_TRUE(wait_until([&] { return invoke(*page_, "get_desktop_status").value("state", "") == "running"; }, 400s,
                         200ms))
      << invoke(*page_, "get_desktop_status").dump() << output();
  EXPECT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return lines("velk-user.txt") >= 1;
  }, 240s, 100ms)) << "no terminal ran in the fresh session: " << read(workspace("call.txt"));
  std::cout << "the next task's terminal ran after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - next).count()
            << " ms\n";
  EXPECT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return read(workspace("call.txt")).find("done") != std::string::npos;
  }, 240s, 100ms)) << read(workspace("call.txt"));
  std::cout << read(workspace("call.txt")) << read(workspace("velk-user.txt"));
  // The Desktop's icons were opened: with every other window out of the way, the home's icon
  // showed a file manager window.
  const std::string said = read(workspace("call.txt"));
  const std::string opened = "desktop opened filemanager=";
  const auto at = said.find(opened);
  EXPECT_TRUE(at != std::string::npos && std::atoi(said.c_str() + at + opened.size()) >= 1)
      << "the Desktop's icons were not opened: " << said;
  // Nothing of the task ran, and nothing starts a little later either.
  std::vector<std::string> ran;
  for (const auto& way : ways()) {
    if (lines(file_of(way.name)) > 0) ran.push_back(way.name);
  }
  EXPECT_TRUE(ran.empty()) << "ran after the stop: " << ::testing::PrintToString(ran);
  for (const auto& way : ways()) {
    const std::size_t before = lines(file_of(way.name));
    EXPECT_FALSE(wait_until([&] { return lines(file_of(way.name)) > before; }, 1s, 50ms)) << way.name << " runs";
  }
  const TaskProcesses left(pid_, {"-loop.sh"});
  EXPECT_TRUE(left.none_left()) << left.count() << " programs of the task run";
}

}  // namespace
}  // namespace velk::desktop
