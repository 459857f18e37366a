/*
 * Runs real shell scripts through run_with_timeout and checks what comes back: captured text, exit
 * codes, error strings, and which processes remain afterwards. The sh helper builds the commands,
 * while live_members reads /proc to tell who in a process group is still running. That works
 * because the runner makes the program the leader of its own group, so the pid a script reports
 * with $$ is also the group id. Quick scripts get generous limits; the time-out tests set short
 * ones against 30-second sleeps.
 */
#include "util/process.hpp"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/test_tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using velk::util::Command;
using velk::util::run_with_timeout;

Command sh(std::string script) { return Command{"sh", {"-c", std::move(script)}, {}, std::nullopt}; }

// Processes of group `pgid` that are still alive (zombies waiting for their parent do not count).
std::vector<int> live_members(pid_t pgid) {
  std::vector<int> live;
  DIR* d = opendir("/proc");
  // Without /proc the list is empty, which reads as "nobody alive"; GroupScanSeesLiveProcesses
  // fails in that case, so the kill checks cannot pass unnoticed.
  if (!d) return live;
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for entries that are not processes, such as "self" or "..", and the next line
    // skips them.
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    // A process may end between the listing and the read; its file then reads as an error.
    std::string text;
    if (FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r")) {
      char buf[1024];
      std::size_t n = std::fread(buf, 1, sizeof buf, f);
      text.assign(buf, n);
      std::fclose(f);
    }
    // The command name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one. From "42 (a) b) S 1 40" the rest is "S 1 40": state S, parent 1, group
    // 40.
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 2));
    char state;
    int ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') live.push_back(pid);
  }
  closedir(d);
  return live;
}

TEST(RunWithTimeout, ExitCodesAndCapture) {
  struct Case {
    const char* script;
    std::optional<std::string> input;
    std::string out;
    std::string err;
    int code;
  };
  // SIGTERM is 15 on Linux, so the signal case expects 143.
  const Case cases[] = {
      {"echo hello; echo oops >&2", std::nullopt, "hello\n", "oops\n", 0},
      {"exit 3", std::nullopt, "", "", 3},
      {"cat", std::string("given input"), "given input", "", 0},
      {"cat; echo end", std::string(), "end\n", "", 0},                // empty input: end of file at once
      {"cat; echo done", std::nullopt, "done\n", "", 0},               // no input: the null device
      {"printf 'h\\000i\\000'", std::nullopt, "hi", "", 0},            // UTF-16 output decoded
      {"kill -TERM $$", std::nullopt, "", "", 128 + SIGTERM},          // ended by a signal
      {"echo $VELK_RUN_TEST", std::nullopt, "added\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Command cmd = sh(c.script);
    cmd.env.emplace_back("VELK_RUN_TEST", "added");
    auto r = run_with_timeout(cmd, c.input, 10s);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
    EXPECT_EQ(r->code, c.code);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RunWithTimeout, WorkingFolderAndEnvironmentOverride) {
  velk::util::testing::TempDir dir;
  // The same name is set in this process and in the command. The inherited entry has to be
  // dropped, not just followed by a second one, or the shell would decide which value counts.
  velk::util::testing::ScopedEnv env("VELK_RUN_TEST", "inherited");
  Command cmd = sh("pwd; echo $VELK_RUN_TEST");
  cmd.cwd = dir.path();
  cmd.env.emplace_back("VELK_RUN_TEST", "replaced");
  auto r = run_with_timeout(cmd, std::nullopt, 10s);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The shell's pwd prints the resolved folder here, because the inherited PWD does not name it; a
  // temporary folder reached through a symbolic link would otherwise compare unequal.
  EXPECT_EQ(r->stdout_text, std::filesystem::canonical(dir.path()).string() + "\nreplaced\n");
}

TEST(RunWithTimeout, ProgramInheritsOnlyItsThreeStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Rules out a failed open (-1) and also 0 to 2, which are open in every started program and
  // would make the check meaningless.
  ASSERT_GE(leaked, 3);
  auto r = run_with_timeout(sh("[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo open || echo closed"),
                            std::nullopt, 10s);
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "closed\n");
}

TEST(RunWithTimeout, LargeStreamsBothWaysComplete) {
  // More than a pipe buffer on both streams, and several megabytes of input echoed back.
  std::string input;
  // Numbered lines make a lost, repeated or reordered chunk visible in the comparison. They add up
  // to 3,488,890 bytes, so a runner that wrote all input before reading any output would block
  // forever against cat.
  for (int i = 0; i < 300'000; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = run_with_timeout(sh("cat; head -c 200000 /dev/zero | tr '\\0' e >&2"), input, 30s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text.size(), input.size());
  EXPECT_EQ(r->stdout_text, input);
  EXPECT_EQ(r->stderr_text, std::string(200000, 'e'));
}

TEST(RunWithTimeout, MissingProgramFailsToSpawn) {
  auto r = run_with_timeout(Command{"velk-no-such-program-here", {}, {}, std::nullopt}, std::nullopt, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to spawn velk-no-such-program-here: No such file or directory");
  // The folder change happens in the child before the program starts, so a missing folder is
  // reported as a spawn failure that names the program, not the folder.
  auto bad_cwd = sh("true");
  bad_cwd.cwd = "/velk/no/such/folder";
  auto r2 = run_with_timeout(bad_cwd, std::nullopt, 5s);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().rfind("Failed to spawn sh: ", 0), 0u) << r2.error();
}

TEST(RunWithTimeout, TimeOutKillsTheWholeGroup) {
  // The shell starts a grandchild that would outlive it, reports the group, then sleeps.
  velk::util::testing::TempDir dir;
  const auto pid_file = dir.path() / "pgid";
  // Both sleeps keep the output pipes open, so only killing the whole group ends them early. The
  // group id goes to a file because the result of a timed-out run carries no output.
  const std::string script = "sleep 30 & echo $$ > '" + pid_file.string() + "'; echo partial; sleep 30";
  const auto started = std::chrono::steady_clock::now();
  auto r = run_with_timeout(sh(script), std::nullopt, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->code, 124);
  EXPECT_EQ(r->stdout_text, "") << "output before the kill is dropped";
  // The 300 ms limit holds no whole second, hence 0s.
  EXPECT_EQ(r->stderr_text, "Command timed out after 0s and was killed.");
  // Well below the 30-second sleeps: a runner that waited for them to finish would fail here.
  EXPECT_LT(took, 10s);

  std::ifstream in(pid_file);
  pid_t pgid = 0;
  in >> pgid;
  ASSERT_GT(pgid, 0);
  // SIGKILL has been sent to every member; give the kernel a bounded moment to finish them.
  std::vector<int> live = live_members(pgid);
  // At most 200 rounds of 10 ms, about two seconds in all.
  for (int i = 0; i < 200 && !live.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    live = live_members(pgid);
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(live.empty()) << "process " << live.front() << " of the group survived";
}

TEST(RunWithTimeout, TimeOutSentenceUsesWholeSecondsOfTheLimit) {
  struct Case {
    std::chrono::milliseconds limit;
    const char* want;
  };
  const Case cases[] = {
      {1500ms, "Command timed out after 1s and was killed."},
      {2000ms, "Command timed out after 2s and was killed."},
      {999ms, "Command timed out after 0s and was killed."},
      {120'000ms, "Command timed out after 120s and was killed."},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::util::timed_out_sentence(c.limit), c.want);
}

TEST(RunWithTimeout, ProgramIgnoringTermIsKilledAfterGrace) {
  velk::util::RunLimits fast;
  fast.kill_grace = 50ms;
  // An ignored signal stays ignored in programs the shell starts, so SIGTERM reaches neither the
  // shell nor its sleep. Only the SIGKILL sent after the 50 ms grace ends them.
  auto r = run_with_timeout(sh("trap '' TERM; echo x; sleep 30"), std::nullopt, 200ms, {}, fast);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->code, 124);
}

TEST(RunWithTimeout, EndedProgramWinsWhileItsBackgroundChildRuns) {
  // The program ends at once; the child it leaves behind does not hold the pipes, so the run is
  // over and nothing is killed (starting a lasting helper is the program's business).
  auto r = run_with_timeout(sh("sleep 30 >/dev/null 2>&1 </dev/null & echo $$"), std::nullopt, 10s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->code, 0);
  // stoi stops at the newline. The shell is gone by now, but its group id lives on while the
  // background sleep belongs to it.
  const pid_t pgid = std::stoi(r->stdout_text);
  // EXPECT rather than ASSERT, so the kill below still cleans up the sleep when this check fails.
  EXPECT_FALSE(live_members(pgid).empty()) << "the background child was left alone";
  ::kill(-pgid, SIGKILL);
}

TEST(RunWithTimeout, GroupScanSeesLiveProcesses) {
  // The check used above must be able to fail: it finds this very process.
  auto live = live_members(::getpgrp());
  EXPECT_NE(std::find(live.begin(), live.end(), ::getpid()), live.end());
}

TEST(RunWithTimeout, InputToProgramThatStopsReadingIsLogged) {
  std::expected<velk::util::CommandOutput, std::string> r;
  // The 4 MiB of input do not fit in the pipe, so a write is still due once the shell has closed
  // its end. With SIGPIPE blocked, that write returns an error, which is logged while the run
  // itself succeeds.
  const std::string log = velk::util::testing::capture_stderr(
      [&] { r = run_with_timeout(sh("exec 0<&-; echo closed"), std::string(4 << 20, 'i'), 10s); });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "closed\n");
  EXPECT_EQ(r->code, 0);
  EXPECT_NE(log.find("[VELK][SANDBOX] stdin: Broken pipe\n"), std::string::npos) << log;
}

TEST(RunWithTimeout, StopRequestKillsTheRun) {
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  auto r = run_with_timeout(sh("sleep 30"), std::nullopt, 30s, source.get_token());
  // Joined before any ASSERT: an early return with a joinable thread would terminate the whole
  // test program.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
}

}  // namespace
