// Local mode: the machine the program runs on is itself the sandbox. Tested inside a throwaway
// sandbox of its own (own users, own namespaces), never against this machine's users: the outer
// test copies this test binary into a sandbox and runs the inner tests there with VELK_SANDBOX=local.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/status.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

#include <nlohmann/json.hpp>

namespace velk::sandbox {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The outer test sets this variable in the command that starts the copied binary, so one binary
// can hold both tests and each knows which side it is on.
bool inside() { return std::getenv("VELK_LOCAL_INSIDE") != nullptr; }

TEST(LocalModeInside, CommandsRunOnTheHostItself) {
  if (!inside()) GTEST_SKIP() << "runs inside the throwaway sandbox";
  ASSERT_TRUE(runtime::local_mode());
  EXPECT_EQ(runtime::active_kind(), runtime::Kind::local);
  EXPECT_EQ(runtime::kind_label(), "Container");
  EXPECT_EQ(runtime::select_kind("qemu"), "container");
  EXPECT_FALSE(runtime::kind_chosen()) << "local mode touches no flag";
  EXPECT_TRUE(runtime::sandbox_installed());
  auto engine = runtime::describe_engine();
  EXPECT_EQ(engine.label, "Container");
  EXPECT_TRUE(engine.found && engine.running && engine.exists);
  EXPECT_EQ(runtime::engine_program().program, "/bin/sh");
  EXPECT_EQ(runtime::import_or_create("/x.tar", "/tmp").error(), "The VELK Cloud image is built by the server (cloud/image).");

  // Root's command runs as it is, since the inner test is root already; velk's needs runuser to
  // change the user.
  util::Command root = runtime::sandbox_command("root", {"id", "-u"});
  EXPECT_EQ(root.program, "id");
  auto r = util::run_with_timeout(root, std::nullopt, 10s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "0\n");
  util::Command velk = runtime::sandbox_command("velk", {"id", "-u"});
  EXPECT_EQ(velk.program, "runuser");
  auto v = util::run_with_timeout(velk, std::nullopt, 10s);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->stdout_text, "31337\n") << v->stderr_text;

  auto direct = sandbox_channel::run("velk", "id -un", 10s);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->stdout_text, "velk\n");
  EXPECT_FALSE(sandbox_channel::channel_alive()) << "local mode never starts the runner";

  SandboxHandle sandbox = new_sandbox_handle();
  SandboxOutput out = run_command(sandbox, "pwd", 20);
  EXPECT_EQ(out.stdout, "/home/velk/workspace\n") << out.stderr;

  // A task's container holds its work here too (its runner, without the sandbox's confine program).
  auto task = runtime::Container::make("test");
  {
    // The scope closes with this block, before task->end() is called. Within the block its name
    // hides the function inside().
    runtime::ContainerScope inside(task);
    // setsid -f forks the sleep into a session of its own, so the shell can finish while the sleep
    // lives on. Its output goes to /dev/null so that it does not hold the command's pipes open.
    SandboxOutput contained = run_command(sandbox, "id -un; setsid -f sleep 321 >/dev/null 2>&1", 20);
    EXPECT_EQ(contained.stdout, "velk\n") << contained.stderr;
  }
  // The shell and id have exited by now, so the sleep is the one process left to end.
  const runtime::ContainerEnd end = task->end();
  EXPECT_EQ(end.ended, 1u);
  EXPECT_EQ(end.survivors, 0u);
  // -fx matches the whole command line, so the shell running this longer script does not match
  // itself. Without a match pgrep fails and echo prints none.
  auto left = sandbox_channel::run("root", "pgrep -fx 'sleep 321' || echo none", 20s);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(left->stdout_text, "none\n");
  EXPECT_EQ(status_text(sandbox)["distro"], "velk-sandbox");
  // The wording is adapted to the runtime, but the text for wsl_requires_windows must keep WSL2.
  EXPECT_EQ(error_text("x", "Run wsl --import to set up WSL2"), "Run container import to set up Container");
  EXPECT_EQ(error_text("wsl_requires_windows", "WSL2"), "WSL2");
}

TEST(LocalMode, InsideAThrowawaySandbox) {
  if (inside()) GTEST_SKIP();
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  sandbox_channel::testing::TestSandbox box;
  ASSERT_TRUE(runtime::linux_sandbox::ensure_started().has_value());
  // This host folder is what the sandbox sees as /root, where the script below starts the copy.
  const fs::path copy = box.dir() / "sandbox" / "root" / "velk-local-test";
  // /proc/self/exe is the running test binary, so the inner run has exactly the same tests.
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The filter keeps the inner process to the inner suite. Joining stderr to stdout puts its
  // failures into the text shown by the checks below.
  auto out = sandbox_channel::run(
      "root",
      "cd /root && VELK_SANDBOX=local VELK_LOCAL_INSIDE=1 ./velk-local-test --gtest_filter='LocalModeInside.*' 2>&1",
      120s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->code, 0) << out->stdout_text;
  // Exit code 0 is not proof enough: a skipped test also exits with 0, but is then not counted in
  // the PASSED line.
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test."), std::string::npos) << out->stdout_text;
}

}  // namespace
}  // namespace velk::sandbox
