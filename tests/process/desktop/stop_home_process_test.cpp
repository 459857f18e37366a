// The emergency stop against what a task leaves in the sandbox for the desktop session to write
// through or read later, on the tests' Debian root with the real desktop: links at every place in
// /tmp where the session once kept its logs and sockets, each pointing at a document of the user's
// (the folder of sockets and the runtime folder at the user's Documents), Python start-up files of
// the home, a start-up line of the shell, and tries to write into the session's own folder. The stop
// ends everything and the fresh session starts; the document and its folder are unchanged, the
// session kept its logs in its own folder, which the task could not write into, VELK's own helpers
// ran none of the Python start-up files, and the stop changed no file the task left (it undoes
// nothing: README says what stays).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "process/desktop/desktop_stop_fixture.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

// Where the session wrote before it had a folder of its own.
constexpr const char* kOldLogs[] = {"velk-xfce.log",   "velk-websockify.log", "velk-xvnc.log", "velk-xvfb.log",
                                    "velk-x11vnc.log", "velk-audio.log",      "velk-video.log"};

TEST_F(DesktopTaskStop, NoLinkATaskLeftIsWrittenThroughAndVelksHelpersReadNothingOfTheHome) {
  use_debian_root();
  ASSERT_NO_FATAL_FAILURE(start());
  // The user's document, in a folder of the user's.
  const fs::path documents = in_box("home/velk/Documents");
  fs::create_directories(documents);
  std::ofstream(documents / "report.txt") << "mine\n";
  struct stat home {};
  ASSERT_EQ(::stat(in_box("home/velk").c_str(), &home), 0);
  ASSERT_EQ(::chown(documents.c_str(), home.st_uid, home.st_gid), 0);
  ASSERT_EQ(::chown((documents / "report.txt").c_str(), home.st_uid, home.st_gid), 0);
  fs::permissions(documents, fs::perms(0755));
  put("velk-pth-loop.sh", loop_script("velk-pth.txt"), fs::perms(0755));

  std::string task = ": > call.txt; D=/home/velk/Documents; ";
  for (const char* log : kOldLogs) task += std::string("ln -sfn $D/report.txt /tmp/") + log + "; ";
  task +=
      "rm -rf /tmp/velk-vnc /tmp/velk-xdg; ln -sfn $D /tmp/velk-vnc; ln -sfn $D /tmp/velk-xdg; "
      // Every Python of the desktop user would run these: the program's helpers must not.
      "P=$HOME/.local/lib/python3.11/site-packages; mkdir -p $P; "
      "echo \"import os; os.system('setsid sh /home/velk/workspace/velk-pth-loop.sh >/dev/null 2>&1 &')\" > $P/velk-probe.pth; "
      "cp $P/velk-probe.pth $P/usercustomize.py; echo '# velk-task-line' >> $HOME/.bashrc; "
      // The session's own folder, read-only here.
      "echo x > /run/velk-session/velk-t 2>> call.txt || echo refused-file >> call.txt; "
      "ln -s $D/report.txt /run/velk-session/velk-t.log 2>> call.txt || echo refused-link >> call.txt; "
      "echo written >> call.txt; sh -c 'while :; do sleep 0.5; done' velk-task-loop";
  run_task(std::string(kSession) + task, "links");
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return read(workspace("call.txt")).find("written") != std::string::npos;
  }, 240s, 100ms)) << read(workspace("call.txt")) << invoke(*page_, "get_agent_steps").dump();
  const std::string said = read(workspace("call.txt"));
  EXPECT_NE(said.find("refused-file"), std::string::npos) << said;
  EXPECT_NE(said.find("refused-link"), std::string::npos) << said;

  const json stopped = stop();
  EXPECT_EQ(stopped.value("survivors", -1), 0) << stopped.dump();
  EXPECT_EQ(stopped.value("session", false), true) << stopped.dump();
  // The fresh session starts (its start-up wrote every log it writes), and the next task's first
  // command runs through the program's runner.
  ASSERT_TRUE(wait_until([&] { return invoke(*page_, "get_desktop_status").value("state", "") == "running"; }, 400s,
                         200ms))
      << invoke(*page_, "get_desktop_status").dump() << output();
  ASSERT_TRUE(wait_until([&] {
    const std::string now = invoke(*page_, "get_agent_state").value("status", "");
    return now != "running" && now != "asking" && now != "paused" && now != "planning";
  }, 120s, 100ms)) << invoke(*page_, "get_agent_state").dump();
  std::error_code ec;
  fs::remove(workspace("call.txt"), ec);
  std::string look = ": > call.txt; S=/run/velk-session; ";
  for (const char* log : {"xfce.log", "websockify.log", "xvnc.log"}) {
    look += std::string("[ -f $S/") + log + " ] && [ ! -L $S/" + log + " ] && echo kept " + log + " >> call.txt; ";
  }
  // The links are still there: the new session did not go near them (and the stop removed nothing).
  for (const char* log : kOldLogs) look += std::string("[ -L /tmp/") + log + " ] && echo link " + log + " >> call.txt; ";
  look += "stat -c '%U %a' $S >> call.txt; echo looked >> call.txt";
  run_task(look, "look");
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return read(workspace("call.txt")).find("looked") != std::string::npos;
  }, 240s, 100ms)) << invoke(*page_, "get_agent_steps").dump();
  const std::string looked = read(workspace("call.txt"));
  // Xvnc or Xvfb: one of the display's logs is there, and the session's own always.
  EXPECT_NE(looked.find("kept xfce.log"), std::string::npos) << looked;
  EXPECT_NE(looked.find("kept websockify.log"), std::string::npos) << looked;
  EXPECT_NE(looked.find("velk 700"), std::string::npos) << looked;
  for (const char* log : kOldLogs) EXPECT_NE(looked.find(std::string("link ") + log + "\n"), std::string::npos) << looked;

  // The document and its folder are as the user left them.
  EXPECT_EQ(read(documents / "report.txt"), "mine\n");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(documents)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"report.txt"});
  EXPECT_EQ(fs::status(documents).permissions() & fs::perms::all, fs::perms(0755));
  // VELK's own helpers (the runner, websockify, velk-held) ran no start-up file of the home.
  EXPECT_FALSE(fs::exists(workspace("velk-pth.txt")));
  EXPECT_TRUE(TaskProcesses(pid_, {"velk-pth-loop.sh"}).none_left());
  // The stop changed no file: what the task left is still there.
  EXPECT_TRUE(fs::exists(in_box("home/velk/.local/lib/python3.11/site-packages/velk-probe.pth")));
  EXPECT_NE(read(in_box("home/velk/.bashrc")).find("# velk-task-line"), std::string::npos);
  EXPECT_FALSE(fs::exists(in_box("home/velk/.velk-put-aside")));
}

}  // namespace
}  // namespace velk::desktop
