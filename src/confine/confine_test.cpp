/*
 * Checks when a changed setting starts a run and what a run logs for each kind of answer. The
 * fixture puts a small Python script in place of the sandbox runner, with a canned answer and an
 * exit code chosen by the test. Each fixture test calls start(), sets the switch, then does one
 * logged run and looks at the log text and the scripts received. Flag, seam and channel options
 * are process-wide: the fixture puts back the last two, while the flag carries over from test to
 * test.
 */
#include "confine/confine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sandbox_channel/channel.hpp"
#include "util/tasks.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::confine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConfineSetting, OnlyChangesAfterTheFirstStartARun) {
  // Runs a change starts reach no sandbox here: they only log.
  util::testing::ScopedEnv no_sandbox("VELK_TEST_NO_SANDBOX", "1");
  sandbox::SandboxHandle sandbox = sandbox::new_sandbox_handle();
  // Needs the flag to be unset or off: a value of on left behind by an earlier test in the same
  // process would make this call return true.
  EXPECT_FALSE(apply_setting(sandbox, false)) << "the first setting at start does not count";
  EXPECT_FALSE(confine_apps());
  EXPECT_FALSE(apply_setting(sandbox, false)) << "no change, no run";
  EXPECT_TRUE(apply_setting(sandbox, true));
  EXPECT_TRUE(apply_setting(sandbox, false));
  EXPECT_TRUE(apply_setting(sandbox, true));
  EXPECT_TRUE(confine_apps());
  // Waits for the background runs while the environment variable is still set, so that none of
  // them goes on after this scope.
  util::wait_all(std::chrono::seconds(10));
}

// A stand-in runner: answers the confinement script with `confine_out` and an apt install with
// `apt_code`, and appends every script it got to scripts.log.
class FakeSandbox : public ::testing::Test {
 protected:
  void start(const std::string& confine_out, int apt_code) {
    if (::access("/usr/bin/python3", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no python3";
    fs::path fake = dir_.path() / "fake.py";
    // The fake greets first, then loops: a header line of five fields, the last being the script's
    // length in bytes, then the script itself. It answers with a RES line that repeats the
    // header's second field and gives the exit code and body length, followed by the body. End of
    // input yields no fields and ends the loop.
    std::ofstream(fake) << "import sys\n"
                           "out = sys.stdout.buffer; inp = sys.stdin.buffer\n"
                           "out.write(b'VELK-RUNNER 1\\n'); out.flush()\n"
                           "while True:\n"
                           "    h = inp.readline().split()\n"
                           "    if len(h) != 5: break\n"
                           "    s = inp.read(int(h[4]))\n"
                           "    open(" << "'" << (dir_.path() / "scripts.log").string() << "'" << ", 'ab').write(s + b'\\n--\\n')\n"
                           "    if b'apt-get' in s:\n"
                           "        body, code = b'apt says no', " << apt_code << "\n"
                           "    else:\n"
                           "        body, code = " << "b'" << confine_out << "'" << ", 0\n"
                           "    out.write(b'RES %s %d 0 %d 0\\n' % (h[1], code, len(body)) + body); out.flush()\n";
    sandbox_channel::Options o;
    // Python's -u switch turns off output buffering, so answers are not held back in the pipe.
    o.runner_command = util::Command{"/usr/bin/python3", {"-u", fake.string()}, {}, {}};
    sandbox_channel::set_options(o);
    // Drops the channel's present state after the options are set, so that the next run goes to
    // the fake.
    sandbox_channel::reset();
    // The two texts differ by state, so scripts.log shows which value of the flag setup() read.
    set_seam(Seam{[](bool on) { return std::string(on ? "CONFINE-SCRIPT-ON" : "CONFINE-SCRIPT-OFF"); }});
  }
  // Also runs after a skipped start(). An empty Seam gets its default member back, the function
  // that answers with no script.
  void TearDown() override {
    sandbox_channel::reset();
    sandbox_channel::set_options({});
    set_seam({});
  }
  std::string scripts() {
    std::ifstream in(dir_.path() / "scripts.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sets the switch; a run that the change started is waited for and forgotten.
  void switch_to(bool on) {
    // Whether this starts a run depends on the flag left by earlier tests. Waiting and then
    // removing the log makes both cases equal: scripts() later shows just the run under test.
    // Removing a file that does not exist is no error.
    apply_setting(sandbox_, on);
    util::wait_all(std::chrono::seconds(20));
    fs::remove(dir_.path() / "scripts.log");
  }
  std::string run_logged() {
    ::testing::internal::CaptureStderr();
    // Called directly rather than through apply_setting(), so the run is over when the captured
    // text is fetched.
    setup(sandbox_);
    return ::testing::internal::GetCapturedStderr();
  }
  util::testing::TempDir dir_;
  sandbox::SandboxHandle sandbox_ = sandbox::new_sandbox_handle();
};

TEST_F(FakeSandbox, MissingBubblewrapIsInstalledWhenConfinementIsOn) {
  // The doubled backslash reaches Python as \n inside a bytes literal, which turns it into a real
  // line break. Both markers are sent, so this also pins that NO_BWRAP is looked at first.
  start("NO_BWRAP\\nCONFINE_OK\\n", 0);
  switch_to(true);
  std::string log = run_logged();
  EXPECT_NE(log.find("[VELK][SANDBOX] bubblewrap installiert – Browser und Zorvo laufen eingeschränkt"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("eingeschränkt: ja"), std::string::npos) << "not the confined line";
  EXPECT_NE(scripts().find("CONFINE-SCRIPT-ON"), std::string::npos);
  EXPECT_NE(scripts().find("'bubblewrap'"), std::string::npos);
}

TEST_F(FakeSandbox, FailedInstallIsLoggedWithApt) {
  // The channel call itself succeeds here; the exit code of 100 is what selects the failure line,
  // and apt's output is quoted in it.
  start("NO_BWRAP\\nCONFINE_OK\\n", 100);
  switch_to(true);
  std::string log = run_logged();
  EXPECT_NE(log.find("[VELK][SANDBOX] bubblewrap nicht installiert: apt says no"), std::string::npos) << log;
}

// Same answer as in the install test, but with the flag off NO_BWRAP is passed over and CONFINE_OK
// decides the log line.
TEST_F(FakeSandbox, OffDoesNotInstall) {
  start("NO_BWRAP\\nCONFINE_OK\\n", 0);
  switch_to(false);
  std::string log = run_logged();
  EXPECT_NE(log.find("[VELK][SANDBOX] Browser und Zorvo eingeschränkt: nein (aus)"), std::string::npos) << log;
  EXPECT_EQ(scripts().find("apt-get"), std::string::npos);
  EXPECT_NE(scripts().find("CONFINE-SCRIPT-OFF"), std::string::npos);
}

// With neither marker in the output, the output itself is logged as the reason.
TEST_F(FakeSandbox, NoMarkerMeansNotSetUp) {
  start("something else", 0);
  switch_to(true);
  std::string log = run_logged();
  EXPECT_NE(log.find("[VELK][SANDBOX] Einschränkung nicht eingerichtet: something else"), std::string::npos) << log;
}

}  // namespace
}  // namespace velk::confine
