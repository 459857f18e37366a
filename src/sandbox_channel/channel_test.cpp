/*
 * Exercises the channel from its text formats up to a live sandbox. The plain tests check parsing,
 * request building and the install text without starting anything; HostRunner makes run() talk to
 * the real runner or a scripted fake as a host process; SandboxChannel lets run() install and
 * start the runner inside a TestSandbox. The channel and its options belong to the whole process,
 * so HostRunner drops the old channel before it sets new options, and drops it again when the test
 * ends. A runner starts with the first run() after that, so environment variables and options
 * meant for it must be set before that call.
 */
#include "sandbox_channel/channel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/child_process.hpp"
#include "testkit/skip.hpp"

namespace velk::sandbox_channel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AnswerHeader, Parsing) {
  // One accepted header covers the lenient cases together: a trailing newline, a negative exit
  // code and a plus sign in front of a length.
  auto h = parse_answer_header("RES 7 -3 1 5 +6\n");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->id, 7u);
  EXPECT_EQ(h->exit, -3);
  EXPECT_TRUE(h->timed_out);
  EXPECT_EQ(h->out_len, 5u);
  EXPECT_EQ(h->err_len, 6u);
  EXPECT_FALSE(parse_answer_header("RES 7 0 yes 1 1")->timed_out) << "anything but 1 is false";
  // 512 * 1024 * 1024 = 536870912, and the next line reaches the same sum with two halves of
  // 268435456: the limit is inclusive and applies to both lengths together.
  EXPECT_TRUE(parse_answer_header("RES 1 0 0 536870912 0").has_value()) << "exactly 512 MiB";
  EXPECT_TRUE(parse_answer_header("RES 1 0 0 268435456 268435456").has_value());
  // In order: one byte over the limit, five words, seven words, a lower-case keyword, a negative
  // id, an exit code that is no number, a negative length, an exit code one above the largest
  // 32-bit value, two lengths whose sum overflows 64 bits, and an empty line.
  for (const char* bad : {"RES 1 0 0 536870912 1", "RES 1 0 0 1", "RES 1 0 0 1 1 1", "res 1 0 0 1 1",
                          "RES -1 0 0 1 1", "RES 1 x 0 1 1", "RES 1 0 0 -1 1", "RES 1 2147483648 0 1 1",
                          "RES 1 0 0 18446744073709551615 18446744073709551615", ""}) {
    EXPECT_FALSE(parse_answer_header(bad).has_value()) << bad;
  }
}

TEST(UserMissing, Markers) {
  auto out = [](int code, std::string err) {
    CommandOutput o;
    o.code = code;
    o.stderr_text = std::move(err);
    return o;
  };
  // The marker is looked for in stderr, and two wordings count because different programs report
  // the unknown user. The checks below hold the other conditions: the same text proves nothing for
  // root or beside exit code 0, and a failure without a marker is an ordinary one.
  EXPECT_TRUE(is_user_missing("velk", out(1, "getpwnam(velk): no matching entries in passwd\n")));
  EXPECT_TRUE(is_user_missing("velk", out(1, "setpriv: failed to parse reuid: 'velk'")));
  EXPECT_FALSE(is_user_missing("root", out(1, "getpwnam(root): no matching entries in passwd\n")));
  EXPECT_FALSE(is_user_missing("velk", out(0, "getpwnam")));
  EXPECT_FALSE(is_user_missing("velk", out(1, "permission denied")));
}

TEST(RunnerProgram, DigestAndInstallText) {
  EXPECT_TRUE(runner_program().starts_with("#!/usr/bin/python3 -I\n"));
  // The rest is the zip of the package: its end record is the program's last 22 bytes.
  ASSERT_GT(runner_program().size(), 22u);
  // A zip's end record is 22 bytes long only when the archive has no comment, and it begins with
  // this signature. The size check above keeps the unsigned subtraction from wrapping around.
  EXPECT_EQ(runner_program().substr(runner_program().size() - 22, 4), std::string_view("PK\x05\x06", 4));
  EXPECT_EQ(runner_digest().size(), 64u);
  const std::string script = runner_install_script();
  EXPECT_TRUE(script.starts_with("[ -x /usr/bin/python3 ] || { echo NO_PYTHON; exit 0; }\n"));
  EXPECT_NE(script.find("'" + runner_digest() + "'"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\necho RUNNER_OK\n"));
  // Three newlines with one at the very end mean exactly three lines, so the digest and the
  // program's data must not bring line breaks of their own.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 3);
}

// The real runner program as a host process of the test, spoken to through the channel: the
// protocol, concurrency, time-outs and user handling without a sandbox around it.
class HostRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no python3";
    runner_ = dir_.path() / "runner";
    // The temporary stream is closed at the end of this statement, so the program is completely on
    // disk before any Python reads it.
    std::ofstream(runner_) << runner_program();
    // Python can run a zip archive that has other text in front of it, so the file is passed as it
    // is. -I keeps the host's Python settings and user packages out, -u leaves the output
    // unbuffered on the pipe.
    use_runner({"/usr/bin/python3", {"-I", "-u", runner_.string()}, {}, {}});
  }
  // The runner goes before the options return to their defaults and before dir_ is removed, so the
  // next test neither meets this test's channel nor inherits its short limits.
  void TearDown() override {
    reset();
    set_options(Options{});
  }
  // Nothing is started here: the old channel is dropped and the next run() starts `command`,
  // without the install step. A test that needs other limits calls set_options() again before its
  // first run().
  void use_runner(util::Command command) {
    reset();
    Options o;
    o.greeting_limit = 30s;  // python's start on a loaded machine
    o.answer_grace = 2s;
    o.backoff = 200ms;
    o.runner_command = std::move(command);
    set_options(o);
  }
  // A fake runner: a shell script that greets and then answers as `body` says.
  void use_fake(const std::string& body) {
    // The name is fixed because tests with Options of their own build the command from the same
    // path again.
    fs::path fake = dir_.path() / "fake.sh";
    std::ofstream(fake) << body;
    use_runner({"/bin/sh", {fake.string()}, {}, {}});
  }
  util::testing::TempDir dir_;
  fs::path runner_;
};

TEST_F(HostRunner, AnswersComeBackToTheirCallers) {
  // The slow script waits for a file that is only made after the fast answer is back, so the
  // fast answer cannot have waited for the slow one, however loaded the machine is.
  const std::string gate = (dir_.path() / "gate").string();
  // launch::async forces a thread of its own; a deferred call would not start before get(). The
  // thread uses `gate` by reference, so `gate` is declared before the future, whose destructor
  // waits for the thread.
  auto slow = std::async(std::launch::async, [&] {
    return run("root", "while [ ! -e '" + gate + "' ]; do sleep 0.02; done; echo slow", 60s);
  });
  // Gives the slow request time to be sent first. The checks do not depend on it, since the gate
  // file alone decides when the slow script may end.
  std::this_thread::sleep_for(100ms);
  auto fast = run("root", "echo fast; echo err >&2; exit 3", 60s);
  ASSERT_TRUE(fast.has_value()) << fast.error();
  EXPECT_EQ(fast->stdout_text, "fast\n");
  EXPECT_EQ(fast->stderr_text, "err\n");
  EXPECT_EQ(fast->code, 3);
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout) << "the slow script is still waiting";
  std::ofstream(gate) << "go";
  auto s = slow.get();
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->stdout_text, "slow\n");
  EXPECT_TRUE(channel_alive());
  EXPECT_GT(last_activity(), 0);
}

TEST_F(HostRunner, EnvironmentIsBuiltFromScratch) {
  // Set before the first run(), so the variable is already in this process when the runner is
  // started from it.
  util::testing::ScopedEnv secret("VELK_TEST_SECRET", "do-not-leak");
  auto out = run("root", "env | sort", 60s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text.find("do-not-leak"), std::string::npos);
  EXPECT_NE(out->stdout_text.find("PWD=/\n"), std::string::npos);
  EXPECT_NE(out->stdout_text.find("TERM=xterm-256color\n"), std::string::npos);
  EXPECT_NE(out->stdout_text.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games"),
            std::string::npos);
  auto dir = run("root", "pwd", 60s);
  EXPECT_EQ(dir->stdout_text, "/\n");
}

TEST(RunnerRequest, VariablesFollowTheScriptNeverInsideIt) {
  // Without variables the header ends after the script's length; the further number is left out,
  // not sent as 0.
  EXPECT_EQ(request_text(7, "velk", 30, "echo hi\n", {}), "REQ 7 velk 30 8\necho hi\n");
  // The variables take 13 bytes: "T", NUL, the seven bytes of "sec ret", NUL make 10, and "U",
  // NUL, an empty value, NUL make 3. The length is given to std::string because a plain C string
  // would end at the first NUL; 19 is the header with its newline, 8 the script.
  EXPECT_EQ(request_text(7, "velk", 30, "echo hi\n", {{"T", "sec ret"}, {"U", ""}}),
            std::string("REQ 7 velk 30 8 13\necho hi\nT\0sec ret\0U\0\0", 19 + 8 + 13));
}

TEST_F(HostRunner, VariablesReachTheScriptsEnvironmentBesideItsText) {
  // A quote, a line break and a command substitution: a value pasted into shell text without
  // proper quoting would break the script or be executed.
  const std::string token = "to'k\nen $(x)";
  auto out = run("root", "printf '%s|%s' \"$VELK_GIT_TOKEN\" \"$HOME\"", 60s,
                 {{"VELK_GIT_TOKEN", token}, {"HOME", "/elsewhere"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, token + "|/root") << "the runner's own variables are not replaced";
  EXPECT_TRUE(channel_alive());
  // Refused in turn: a character outside the allowed set, a leading digit, an empty name and a NUL
  // inside a value, which would end the value early in the NUL-separated request. The explicit 3
  // keeps that NUL in the string.
  for (const Variables& bad : {Variables{{"BAD-NAME", "x"}}, Variables{{"1X", "x"}}, Variables{{"", "x"}},
                               Variables{{"A", std::string("a\0b", 3)}}}) {
    auto refused = run("root", "true", 60s, bad);
    ASSERT_FALSE(refused.has_value()) << bad[0].first;
    EXPECT_EQ(refused.error(), "invalid variables");
  }
}

// Shells are started ahead of their scripts; each script still gets one of its own, untouched by
// the scripts before it and by another script's variables.
TEST_F(HostRunner, EachScriptRunsInAShellOfItsOwn) {
  // $$ is the shell's process id, so four different lines mean that no shell served two scripts.
  std::set<std::string> shells;
  for (int i = 0; i < 4; ++i) {
    auto out = run("root", "echo $$", 60s);
    ASSERT_TRUE(out.has_value()) << out.error();
    shells.insert(out->stdout_text);
  }
  EXPECT_EQ(shells.size(), 4u);
  struct Case {
    const char* script;
    Variables variables;
    const char* expected;
  };
  // The order matters: the first case leaves a variable, an exported one and a changed directory
  // behind, and the second looks for them. V is given once and then asked for twice, so a value
  // left in a later shell shows too.
  const Case cases[] = {
      {"X=set; export Y=set; cd /tmp; echo $X", {}, "set\n"},
      {"echo ${X-none} ${Y-none}; pwd", {}, "none none\n/\n"},
      {"echo ${V-none}", {{"V", "given"}}, "given\n"},
      {"echo ${V-none}", {}, "none\n"},
      {"echo ${V-none}", {}, "none\n"},
  };
  for (const auto& c : cases) {
    auto out = run("root", c.script, 60s, c.variables);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_text, c.expected) << c.script;
  }
}

// The shells started ahead end once unused for a while, so a resting sandbox holds none.
TEST_F(HostRunner, UnusedSparesEnd) {
  // Must stand before the runner's start, as the runner is a separate process and does not see
  // later changes of this one's environment.
  util::testing::ScopedEnv idle("VELK_RUNNER_SPARE_IDLE", "1");
  use_runner({"/usr/bin/python3", {"-I", "-u", runner_.string()}, {}, {}});
  // The parent of a root script's shell is the runner, so this yields the process whose children
  // are counted below.
  auto parent = run("root", "echo $PPID", 60s);
  ASSERT_TRUE(parent.has_value()) << parent.error();
  const std::string pid(helpers::trim(parent->stdout_text));
  // The kernel lists children per thread; the main thread's id equals the process id, hence the
  // same number twice.
  const std::string children = "/proc/" + pid + "/task/" + pid + "/children";
  // Opens the file anew on each call, because a stream already read to its end would not show
  // later changes.
  auto count = [&] {
    std::ifstream in(children);
    std::string pid;
    int n = 0;
    while (in >> pid) ++n;
    return n;
  };
  int most = 0;
  // Polls for up to 500 * 10 ms = 5 s and stops at two. `most` keeps the highest count seen, so
  // shells that end between two looks do not lower it.
  for (int i = 0; i < 500 && (most = std::max(most, count())) < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(most, 2) << "two shells wait for the next scripts";
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = count() == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "unused shells end";
  // With no shell waiting, a script must still get one started for it.
  auto again = run("root", "echo again", 60s);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->stdout_text, "again\n");
}

TEST_F(HostRunner, TimeOutKillsTheWholeGroup) {
  const fs::path pidfile = dir_.path() / "bg.pid";
  // Leaves one sleep in the background and one in the foreground, both far longer than the 1 s
  // limit, so killing only the shell would leave the recorded process alive.
  auto out = run("root", fmt::format("echo before; sleep 30 & echo $! > {}; sleep 30", pidfile.string()), 1s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->code, 124);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->stdout_text, "before\n") << "output until the time-out is kept";
  std::string pid_text;
  std::ifstream(pidfile) >> pid_text;
  // std::stoi throws on an empty string, so a missing pid file ends the test here with a plain
  // failure.
  ASSERT_FALSE(pid_text.empty());
  const pid_t bg = std::stoi(pid_text);
  EXPECT_TRUE(testkit::wait_for([&] { return testkit::process_ended(bg); }, 30s))
      << "the background job of the script is killed with it";
}

TEST_F(HostRunner, BackgroundJobsDoNotHoldTheAnswer) {
  auto t0 = std::chrono::steady_clock::now();
  // The background sleep inherits the script's output pipes. A runner that read them to their end
  // would be held up to the 15 s limit, so the 8 s bound below tells the two behaviours apart.
  auto out = run("root", "sleep 20 & echo word", 15s);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "word\n");
  EXPECT_LT(ms, 8000) << "the answer must not wait for the background job";
  auto killed = run("root", "kill -9 $$", 60s);
  // 128 + 9: death by signal 9 is reported the way a shell reports it.
  EXPECT_EQ(killed->code, 137);
  // The request carries whole seconds, so 100 ms must be rounded up; cut off, it would be sent as
  // 0.
  auto limit_below_a_second = run("root", "echo ok", 100ms);
  EXPECT_EQ(limit_below_a_second->stdout_text, "ok\n") << "sent as one second";
}

TEST_F(HostRunner, RefusedUserRunsOnceTheDirectWay) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap for the direct way";
  // The host has no user velk: the runner refuses without a shell, so the same script may run the
  // direct way (into the sandbox, where velk exists), and it runs exactly once.
  auto out = run("velk", "echo ran; id -u", 60s);
  // Stopped before the assertions, because a failed ASSERT returns at once and would leave the
  // sandbox running.
  runtime::linux_sandbox::stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  // A single "ran" shows that the refused attempt did not run the script as well.
  EXPECT_EQ(out->stdout_text, "ran\n31337\n") << out->stderr_text;
  // The request header is separated by spaces, so a name containing one would shift its fields; it
  // is refused before any runner is asked.
  auto bad = run("bad name", "echo ran", 5s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid user name");
}

TEST_F(HostRunner, GarbledAnswerEndsTheChannel) {
  // The greeting is accepted even with a 2, as the error comes from the answer, which has five
  // words and not six. Without both lengths the start of the next answer cannot be found, so the
  // whole channel is given up, not just this call.
  use_fake("echo 'VELK-RUNNER 2'; read line; echo 'RES 1 0 0 1'; sleep 5\n");
  auto out = run("root", "echo hi", 5s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "garbled answer \"RES 1 0 0 1\"");
  EXPECT_FALSE(channel_alive());
}

TEST_F(HostRunner, ClosedChannelFailsTheWaitingCall) {
  // The fake reads the request before it exits, so the script counts as handed over: the caller
  // gets an error and the direct way is not tried, which could run the script twice.
  use_fake("echo 'VELK-RUNNER 1'; read line; exit 0\n");
  auto out = run("root", "echo hi", 5s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "the sandbox's command line closed");
}

TEST_F(HostRunner, LateAnswerIsDroppedAndTheNextOneRead) {
  // Holds the first answer until the second request came, then sends both.
  use_fake(
      "echo 'VELK-RUNNER 1'\n"
      "read h1; set -- $h1; id1=$2; read s1\n"
      "read h2; set -- $h2; id2=$2; read s2\n"
      "printf 'RES %s 0 0 4 0\\nlateRES %s 0 0 3 0\\nok\\n' \"$id1\" \"$id2\"\n"
      "sleep 5\n");
  Options o;
  o.greeting_limit = 5s;
  // With no grace the first call gives up after its own 1 s, while the fake still holds the answer
  // back.
  o.answer_grace = 0ms;
  o.runner_command = util::Command{"/bin/sh", {(dir_.path() / "fake.sh").string()}, {}, {}};
  set_options(o);
  // Both scripts end in a newline because the fake takes them with `read`, a line at a time;
  // without it the next header would run into the script's line.
  auto first = run("root", "a\n", 1s);
  ASSERT_TRUE(first.has_value());
  // The fake has sent nothing yet, so code and message are made by the channel itself.
  EXPECT_EQ(first->code, 124) << "no answer within the limit and grace";
  EXPECT_EQ(first->stderr_text, "Command timed out after 1s and was killed.");
  // This request releases both answers. The late one has 4 bytes, "late", with the next header
  // directly behind them: they must be read and thrown away though nobody waits, or the second
  // answer would be read from the wrong place.
  auto second = run("root", "b\n", 5s);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->stdout_text, "ok\n");
}

TEST_F(HostRunner, BadGreetingIsRefusedAndTheDirectWayRuns) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap for the direct way";
  use_fake("echo 'Hello \"there\"'; sleep 5\n");
  // The start fails before the script is handed over, so running it the direct way cannot repeat
  // it.
  auto out = run("root", "echo ran", 60s);
  runtime::linux_sandbox::stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "ran\n");
  EXPECT_FALSE(channel_alive());
}

TEST_F(HostRunner, ThreeFailedStartsBackOff) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap for the direct way";
  use_fake("echo nope\n");
  Options o;
  o.greeting_limit = 5s;
  // Replaces the fixture's 200 ms, which could run out between two calls and allow a fourth
  // attempt.
  o.backoff = 60s;
  o.runner_command = util::Command{"/bin/sh", {(dir_.path() / "fake.sh").string()}, {}, {}};
  set_options(o);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) {
    auto out = run("root", "echo direct", 60s);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_text, "direct\n");
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  runtime::linux_sandbox::stop();
  // The number in brackets is the count of failed starts in a row, here the third, which begins
  // the back-off.
  EXPECT_NE(log.find("Befehlsleitung nicht verfügbar (3): unexpected greeting \"nope\""), std::string::npos) << log;
  std::size_t lines = 0;
  for (std::size_t at = log.find("nicht verfügbar"); at != std::string::npos; at = log.find("nicht verfügbar", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << "the fourth request goes the direct way without an attempt";
}

// The real channel into a real sandbox instance.
class SandboxChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    // Built only after the check, so a skipped test sets up no sandbox; that is why the member is
    // optional.
    box_.emplace();
  }
  std::optional<testing::TestSandbox> box_;
};

TEST_F(SandboxChannel, TheSandboxUsersScriptsRunUnderAKeptRunnerTheyCannotLookInto) {
  // The second script's parent is the same runner as the first's: the user's runner is kept.
  auto first = run("velk", "ps -o user= -o pid= -p $PPID", 60s);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = run("velk", "ps -o user= -o pid= -p $PPID", 60s);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(first->stdout_text.starts_with("velk")) << first->stdout_text << first->stderr_text;
  // The text holds the parent's process id besides its user, so equal output means the same
  // process and not merely another runner of that user.
  EXPECT_EQ(first->stdout_text, second->stdout_text);
  // Its pipes carry other scripts and their variables: the user's programs cannot open them.
  auto look = run("velk", "ls /proc/$PPID/fd >/dev/null 2>&1 && echo open || echo closed; printf %s \"$SECRET\"", 60s,
                  {{"SECRET", "kept apart"}});
  ASSERT_TRUE(look.has_value()) << look.error();
  // Sharing a user id normally lets one process list another's descriptors, so "closed" needs
  // protection beyond the user id. The variable still arrives, though the pipe it came through
  // stays out of reach.
  EXPECT_EQ(look->stdout_text, "closed\nkept apart");
  // Root's scripts still come from the runner itself.
  auto root = run("root", "ps -o user= -p $PPID", 60s);
  EXPECT_EQ(root->stdout_text, "root\n");
  // The keep-awake check lists the user's processes by name: the runner is told apart from work.
  auto names = run("root", "ps -o comm= -u 31337", 60s);
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_NE(names->stdout_text.find("velk-runner\n"), std::string::npos) << names->stdout_text;
  EXPECT_EQ(names->stdout_text.find("python"), std::string::npos) << names->stdout_text;
}

TEST_F(SandboxChannel, RunnerInstallsOnceAndRunsAsTheUser) {
  auto out = run("velk", "id -u; echo $HOME; echo $LANG", 60s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "31337\n/home/velk\nC.UTF-8\n") << out->stderr_text;
  EXPECT_TRUE(channel_alive());
  // The sandbox's /usr/local as a host directory, so the file can be inspected without going
  // through the channel.
  const fs::path installed = box_->dir() / "sandbox" / "usr-local" / "lib" / "velk" / "runner";
  ASSERT_TRUE(fs::exists(installed));
  auto before = fs::last_write_time(installed);
  auto sum = run("root", "sha256sum < /usr/local/lib/velk/runner | cut -c1-64", 60s);
  EXPECT_EQ(sum->stdout_text, runner_digest() + "\n");
  reset();  // the next call starts a new channel: the install runs again and changes nothing
  auto again = run("velk", "echo again", 60s);
  EXPECT_EQ(again->stdout_text, "again\n");
  // An unchanged write time shows that the second install step compared the digest and did not
  // write the file again.
  EXPECT_EQ(fs::last_write_time(installed), before);

  {
    util::testing::ScopedEnv direct("VELK_SANDBOX_CHANNEL", "0");
    // Drops the channel started above; otherwise channel_alive() below could still report that
    // one.
    reset();
    auto d = run("velk", "id -u", 60s);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->stdout_text, "31337\n");
    EXPECT_FALSE(channel_alive()) << "\"0\" takes the direct way";
  }
}

// Every road of velk's scripts runs them under their confinement: the kept runner of each
// confinement, a runner that cannot start (its scripts then start one by one) and the direct way.
TEST_F(SandboxChannel, VelksScriptsRunConfinedOnEveryRoad) {
  // Prints four lines: the no-new-privileges flag, the seccomp mode (2 means a filter is active),
  // whether a new user namespace can be made, and the parent's process id.
  const std::string probe =
      "grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status; unshare -Ur true 2>/dev/null && echo ns || echo no-ns; "
      "ps -o pid= -p $PPID";
  struct Case {
    const char* user;
    runtime::Confinement confinement;
    const char* expected;
  };
  const Case cases[] = {
      {"velk", runtime::Confinement::command, "NoNewPrivs:\t1\nSeccomp:\t2\nno-ns\n"},
      {"velk", runtime::Confinement::desktop, "NoNewPrivs:\t1\nSeccomp:\t2\nns\n"},
      {"root", runtime::Confinement::command, "NoNewPrivs:\t0\nSeccomp:\t0\nns\n"},
  };
  std::set<std::string> runners;
  for (const auto& c : cases) {
    auto out = run(c.user, probe, 60s, {}, c.confinement);
    ASSERT_TRUE(out.has_value()) << out.error();
    const std::string text = out->stdout_text;
    // Splits off the last line. Searching from size() - 2 skips the final newline: in "a\nb\n12\n"
    // it finds the one at index 3, which leaves "a\nb\n" here and "12\n" for the set below.
    EXPECT_EQ(text.substr(0, text.rfind('\n', text.size() - 2) + 1), c.expected)
        << c.user << " " << runtime::confinement_name(c.confinement) << "\n" << out->stderr_text;
    runners.insert(text.substr(text.rfind('\n', text.size() - 2) + 1));
  }
  EXPECT_EQ(runners.size(), 3u) << "each confinement of velk has a runner of its own";
  EXPECT_TRUE(channel_alive());

  {
    util::testing::ScopedEnv direct("VELK_SANDBOX_CHANNEL", "0");
    auto d = run("velk", probe, 60s);
    ASSERT_TRUE(d.has_value()) << d.error();
    // Only the beginning is compared, as the last line is a process id that differs from run to
    // run.
    EXPECT_TRUE(d->stdout_text.starts_with("NoNewPrivs:\t1\nSeccomp:\t2\nno-ns\n")) << d->stdout_text << d->stderr_text;
  }

  // Without its filter nothing of velk's runs: neither a new runner nor a script one by one.
  const fs::path filter = box_->dir() / "sandbox" / "usr-local" / "lib" / "velk-confine" / "command.bpf";
  ASSERT_TRUE(fs::exists(filter));
  // The kept runners must go first: they took on their filter when they started, so removing the
  // file would not affect them. -u velk also keeps pkill from matching root's own shell, whose
  // command line contains the same pattern.
  ASSERT_TRUE(run("root", "pkill -u velk -f -- '--as-user'; true", 60s).has_value());
  fs::remove(filter);
  // A request can still reach the ended runner before the root runner sees it go ("the user's
  // runner ended", 125: nothing ran); the next one starts a new runner.
  auto refused = run("velk", "echo ran", 60s);
  // Waits at most 600 * 100 ms = 60 s. Repeating is allowed because 125 means that nothing ran;
  // another code or a channel error ends the loop and is judged below.
  for (int i = 0; i < 600 && refused && refused->code == 125; ++i) {
    std::this_thread::sleep_for(100ms);
    refused = run("velk", "echo ran", 60s);
  }
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->stdout_text, "");
  // Together with the empty output this shows the rule: if the confinement cannot be applied, the
  // script is refused and not run without it.
  EXPECT_EQ(refused->code, 126);
  EXPECT_NE(refused->stderr_text.find("confinement could not be applied"), std::string::npos) << refused->stderr_text;
}

TEST_F(SandboxChannel, MissingUserIsCreated) {
  auto out = run("bob", "id -un; echo $HOME", 60s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "bob\n/home/bob\n") << out->stderr_text;
  // Counts the lines for bob: exactly one, so the user was added once.
  auto root = run("root", "grep -c '^bob:' /etc/passwd", 60s);
  EXPECT_EQ(root->stdout_text, "1\n");
}

}  // namespace
}  // namespace velk::sandbox_channel
