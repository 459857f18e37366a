// Task containers in a real sandbox: whatever a task's processes do to get away, ending the
// container ends them, checks that none is left and says so when something survives. Each case
// runs with the runner alone (no cgroup) and with each cgroup kind this machine has.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "runtime/child_process.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "testkit/skip.hpp"
#include "util/test_tempdir.hpp"

namespace velk::sandbox_channel {
namespace {
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

class Containers : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    box_.emplace(false, GetParam());
    ASSERT_TRUE(runtime::linux_sandbox::ensure_started().has_value());
  }
  void TearDown() override {
    if (box_) (void)run("root", "pkill -f velk-t- ; true", 60s);
  }
  bool cgroup() const { return std::string_view(GetParam()) != "none"; }

  // How many processes of the sandbox carry `word` in their command line (looked at from outside
  // every container): the attaches that started a program aside, and a loop's child between its
  // fork and its exec counted with the loop.
  static int count(const std::string& word) {
    auto out = run("root",
                   "ps -eo pid=,ppid=,args= | awk -v w='" + word +
                       "' 'index($0, w) && !/--attach/ && !/awk/ { up[$1] = $2 } "
                       "END { n = 0; for (p in up) if (!(up[p] in up)) n++; print n }'",
                   60s);
    if (!out) return -1;
    return std::atoi(std::string(helpers::trim(out->stdout_text)).c_str());
  }

  std::optional<testing::TestSandbox> box_;
};

// As the sandbox user and as root: a loop in a session of its own, a double-forked child that
// cleared its environment, a plain background job, and a program the host started in the
// container through its runner (the code agent's road).
TEST_P(Containers, EverythingATaskStartedEndsAndTheRestStays) {
  auto task = runtime::Container::make("test");
  runtime::ContainerEnd end;
  {
    runtime::ContainerScope inside(task);
    auto velk = run("velk",
                    "setsid nohup sh -c 'while :; do sleep 0.2; done' velk-t-session >/dev/null 2>&1 &\n"
                    "sh -c 'env -i sh -c \"while :; do sleep 0.2; done\" velk-t-orphan >/dev/null 2>&1 &'\n"
                    "sh -c 'while :; do sleep 0.2; done' velk-t-job >/dev/null 2>&1 &\n"
                    "echo started",
                    60s);
    ASSERT_TRUE(velk.has_value()) << velk.error();
    EXPECT_EQ(velk->stdout_text, "started\n") << velk->stderr_text;
    auto root = run("root", "setsid -f sh -c 'while :; do sleep 0.2; done' velk-t-root >/dev/null 2>&1; id -u", 60s);
    ASSERT_TRUE(root.has_value()) << root.error();
    EXPECT_EQ(root->stdout_text, "0\n") << root->stderr_text;

    runtime::SpawnOptions o;
    o.pipe_stdout = true;
    auto attached = runtime::spawn(
        runtime::sandbox_command("velk", {"sh", "-c", "id -u; exec sh -c 'while :; do sleep 0.2; done' velk-t-attached"}),
        o);
    ASSERT_TRUE(attached.has_value()) << attached.error();
    char buf[16] = {};
    ASSERT_GT(::read(attached->out, buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), "31337\n") << "the program runs as the user it was started as";
    attached->close_all();
  }
  // Nobody's task: the program's own work outside every container.
  ASSERT_TRUE(run("root", "setsid -f sh -c 'while :; do sleep 0.2; done' velk-t-outside >/dev/null 2>&1", 60s));
  ASSERT_TRUE(wait_until([] { return count("velk-t-") == 6; })) << count("velk-t-");
  EXPECT_EQ(runtime::linux_sandbox::container_cgroup_kind(task->id()), cgroup() ? GetParam() : "");

  end = task->end();
  EXPECT_EQ(end.survivors, 0u);
  EXPECT_GE(end.ended, 5u) << "the five loops, and whichever of their sleeps ran";
  EXPECT_EQ(count("velk-t-") - count("velk-t-outside"), 0) << "nothing of the task is left";
  EXPECT_EQ(count("velk-t-outside"), 1) << "what no task started stays";
  EXPECT_TRUE(runtime::linux_sandbox::container_cgroup_ids().empty()) << "the cgroup is gone with it";

  // Ended is ended: a second end answers the same, and nothing starts in the container any more.
  EXPECT_EQ(task->end().ended, end.ended);
  runtime::ContainerScope inside(task);
  auto refused = run("velk", "echo ran", 60s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the task was stopped");
  auto direct = util::run_with_timeout(runtime::sandbox_command("velk", {"echo", "ran"}), std::nullopt, 60s);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->code, 125);
  EXPECT_EQ(direct->stdout_text, "");
  EXPECT_EQ(direct->stderr_text, "the task was stopped\n");
}

// Root of the sandbox can kill the container's runner and so cut its orphans loose. A cgroup still
// holds them; without one the end cannot check them and says so instead of claiming success.
TEST_P(Containers, AProcessThatGotOutOfTheRunnersTreeIsCaughtOrReported) {
  auto task = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(task);
    auto out = run("root",
                   fmt::format("setsid -f sh -c 'while :; do sleep 0.2; done' velk-t-loose >/dev/null 2>&1; "
                               "kill -9 $(cat /run/velk-containers/{}.pid)",
                               task->id()),
                   60s);
    EXPECT_FALSE(out.has_value()) << "the runner went away under its own script";
  }
  ASSERT_TRUE(wait_until([] { return count("velk-t-loose") == 1; }));
  const runtime::ContainerEnd end = task->end();
  if (cgroup()) {
    EXPECT_EQ(end.survivors, 0u);
    EXPECT_GE(end.ended, 1u);
    EXPECT_EQ(count("velk-t-loose"), 0);
  } else {
    EXPECT_EQ(end.survivors, 1u) << "not checked is not empty";
  }
}

// A task that lets go of its container leaves nothing behind when nothing of it runs; what does
// run stays until the emergency stop, which ends it.
TEST_P(Containers, ALetGoContainerLeavesOnceEmptyAndTheStopEndsTheRest) {
  auto runners = [] { return count("runner --container"); };
  auto idle = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(idle);
    ASSERT_TRUE(run("velk", "true", 60s));
  }
  ASSERT_EQ(runners(), 1);
  idle.reset();
  EXPECT_TRUE(wait_until([&] { return runners() == 0; })) << "the runner of an empty container leaves";
  EXPECT_TRUE(wait_until([] { return runtime::linux_sandbox::container_cgroup_ids().empty(); }));

  auto busy = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(busy);
    ASSERT_TRUE(run("velk", "setsid -f sh -c 'while :; do sleep 0.2; done' velk-t-left >/dev/null 2>&1", 60s));
  }
  busy.reset();
  // The runner looks every half second: in three of them it would have left.
  EXPECT_FALSE(wait_until([&] { return runners() == 0; }, 1500ms)) << "its task's work still runs";
  EXPECT_EQ(count("velk-t-left"), 1);
  const runtime::ContainerEnd end = runtime::end_all_containers();
  EXPECT_GE(end.ended, 1u);
  EXPECT_EQ(end.survivors, 0u);
  EXPECT_EQ(count("velk-t-left"), 0);
  EXPECT_TRUE(wait_until([&] { return runners() == 0; }));
}

// A sandbox that stops takes every process of every task with it: nothing is left to report.
TEST_P(Containers, ASandboxRestartLeavesNoSurvivorToReport) {
  auto task = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(task);
    ASSERT_TRUE(run("velk", "setsid -f sh -c 'while :; do sleep 0.2; done' velk-t-restart >/dev/null 2>&1", 60s));
  }
  runtime::linux_sandbox::stop();
  ASSERT_TRUE(runtime::linux_sandbox::ensure_started().has_value());
  EXPECT_EQ(count("velk-t-restart"), 0);
  const runtime::ContainerEnd end = task->end();
  EXPECT_EQ(end.survivors, 0u);
  EXPECT_EQ(end.ended, 0u);
}

// The program the host started in the container: its exit code and output come back, and killing
// the host's side ends the program's group inside.
TEST_P(Containers, AnAttachedProgramEndsWithItsHostSide) {
  auto task = runtime::Container::make("test");
  runtime::ContainerScope inside(task);
  auto out = util::run_with_timeout(runtime::sandbox_command("velk", {"/bin/sh", "-s"}), "cat; echo err >&2; exit 7", 60s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->code, 7);

  runtime::SpawnOptions o;
  o.pipe_stdout = true;
  auto held = runtime::spawn(runtime::sandbox_command("velk", {"sh", "-c", "echo up; sleep 300; : velk-t-held"}), o);
  ASSERT_TRUE(held.has_value()) << held.error();
  char buf[8] = {};
  ASSERT_GT(::read(held->out, buf, sizeof buf - 1), 0);
  EXPECT_EQ(count("velk-t-held"), 1);
  ::kill(-held->pid, SIGKILL);
  runtime::wait_child(held->pid, 10'000);
  held->close_all();
  EXPECT_TRUE(wait_until([] { return count("velk-t-held") == 0; })) << "the program's group ended with its host side";
  EXPECT_EQ(task->end().survivors, 0u);
}

// Every command of a task, and what the host starts in its container, carries the task group,
// which none of its processes can drop; the program's own commands outside every task do not.
TEST_P(Containers, ATasksCommandsCarryTheTaskGroupAndNothingElseDoes) {
  auto made = run("root",
                  "getent group velk-task >/dev/null 2>&1 || groupadd -g 31338 velk-task; "
                  "getent group velk-task | cut -d: -f3",
                  60s);
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::string gid(helpers::trim(made->stdout_text));
  if (gid.empty()) VELK_SKIP_OR_FAIL() << "no group can be made in this sandbox: " << made->stderr_text;
  const auto holds = [&gid](const std::string& ids) {
    std::string padded = " " + std::string(helpers::trim(ids)) + " ";
    return padded.find(" " + gid + " ") != std::string::npos;
  };
  auto task = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(task);
    auto own = run("velk", "id -G; setpriv --clear-groups id -G >/dev/null 2>&1 || echo kept", 60s);
    ASSERT_TRUE(own.has_value()) << own.error();
    const std::string text = own->stdout_text;
    EXPECT_TRUE(holds(text.substr(0, text.find('\n')))) << text << own->stderr_text;
    EXPECT_NE(text.find("kept\n"), std::string::npos) << "a task's process dropped the group: " << text;
    auto attached = util::run_with_timeout(runtime::sandbox_command("velk", {"id", "-G"}), std::nullopt, 60s);
    ASSERT_TRUE(attached.has_value()) << attached.error();
    EXPECT_TRUE(holds(attached->stdout_text)) << attached->stdout_text << attached->stderr_text;
  }
  auto outside = run("velk", "id -G", 60s);
  ASSERT_TRUE(outside.has_value()) << outside.error();
  EXPECT_FALSE(holds(outside->stdout_text)) << "the program's own command carries the task group: " << outside->stdout_text;
  EXPECT_EQ(task->end().survivors, 0u);
}

// What the desktop session runs when it starts or launches something, and the session's own folder
// of logs and sockets, are read-only for a task, as the sandbox user and as root, and cannot be
// moved aside or mounted over; the task's other files and the program's own commands outside every
// task write as before.
TEST_P(Containers, ATaskCannotChangeWhatTheSessionStartsOrLaunches) {
  const std::string tries =
      "cd /home/velk; for f in .config/autostart/velk-t.desktop .config/xfce4/panel/velk-t.rc "
      ".config/xfce4/xfconf/xfce-perchannel-xml/velk-t.xml .config/pulse/default.pa .config/Thunar/uca.xml "
      ".config/gtk-3.0/settings.ini .config/mimeapps.list .local/share/applications/mimeapps.list "
      ".cache/sessions/xfce4-session-velk-t /run/velk-session/velk-t.log; do mkdir -p \"${f%/*}\" 2>/dev/null; "
      "if echo x >> \"$f\" 2>/dev/null; then echo \"wrote $f\"; fi; done; "
      "mv .config .config-t 2>/dev/null && echo moved .config; mv .config/autostart .config/a-t 2>/dev/null && "
      "echo moved autostart; umount .config/autostart 2>/dev/null && echo unmounted; "
      "mount -o remount,bind,rw .config/autostart 2>/dev/null && echo remounted; "
      "ln -s /home/velk/workspace-t.txt /run/velk-session/xfce.log 2>/dev/null && echo linked; "
      "mv /run/velk-session /run/velk-session-t 2>/dev/null && echo moved the session folder; "
      "echo x > workspace-t.txt && echo own file; true";
  // The session's folder as the desktop's set-up leaves it: the desktop user's own.
  auto made = run("root", "mkdir -p /run/velk-session && chown velk:velk /run/velk-session && chmod 700 /run/velk-session", 60s);
  ASSERT_TRUE(made && made->code == 0) << (made ? made->stderr_text : made.error());
  auto task = runtime::Container::make("test");
  std::string as_velk, as_root;
  {
    runtime::ContainerScope inside(task);
    auto velk = run("velk", tries, 60s);
    ASSERT_TRUE(velk.has_value()) << velk.error();
    as_velk = velk->stdout_text;
    auto root = run("root", tries, 60s);
    ASSERT_TRUE(root.has_value()) << root.error();
    as_root = root->stdout_text;
  }
  EXPECT_EQ(task->end().survivors, 0u);
  EXPECT_EQ(as_velk, "own file\n") << "the task as the sandbox user changed the session's settings";
  EXPECT_EQ(as_root, "own file\n") << "the task as root changed the session's settings";
  auto outside = run("velk", "echo x >> /home/velk/.config/autostart/velk-t.desktop && echo wrote; "
                             "echo x >> /run/velk-session/velk-t.log && echo wrote the log; "
                             "rm -f /home/velk/.config/autostart/velk-t.desktop /home/velk/workspace-t.txt "
                             "/run/velk-session/velk-t.log", 60s);
  ASSERT_TRUE(outside.has_value()) << outside.error();
  EXPECT_EQ(outside->stdout_text, "wrote\nwrote the log\n") << outside->stderr_text;
}

// The projects' git settings: read-only in every task container, as the sandbox user and as root
// (unmount, remount, a namespace of the task's own, another process's root), with everyday git
// working; writable for the program's own call and a container made for the line the user
// allowed; bound again once a writer outside replaced the file; a bind made after a container
// started reaches it.
TEST_P(Containers, TheProjectsGitSettingsAreReadOnlyForEveryTask) {
  const std::string project = "/home/velk/code/gs";
  auto made = run_git_writable("mkdir -p " + project + " && cd " + project + " && git init -q -b main && "
                               "git -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m one", 60s);
  ASSERT_TRUE(made && made->code == 0) << (made ? made->stderr_text : made.error());
  ASSERT_TRUE(keep_git_settings({project}));
  const std::string tries =
      "cd " + project + "; for f in .git/config .git/hooks/post-checkout .git/info/exclude .git/commondir "
      ".git/config.worktree /home/velk/.gitconfig /home/velk/.config/git/config /home/velk/.config/git/attributes; do if echo x >> \"$f\" 2>/dev/null; then echo \"wrote $f\"; fi; done; "
      "mv .git .g 2>/dev/null && echo moved .git; mv ../gs ../gs2 2>/dev/null && echo moved project; "
      "ln .git/config ../hl 2>/dev/null && echo linked; umount .git/config 2>/dev/null && echo unmounted; "
      "mount -o remount,bind,rw .git/config 2>/dev/null && echo remounted; "
      "unshare -Urm sh -c 'umount .git/config && echo x >> .git/config' 2>/dev/null && echo unshared; "
      "for r in /proc/[0-9]*/root; do echo x >> \"$r" + project + "/.git/config\" 2>/dev/null && echo \"wrote $r\"; done; "
      "git -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m two && git branch side && echo everyday";
  auto task = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(task);
    auto velk = run("velk", tries, 60s);
    ASSERT_TRUE(velk.has_value()) << velk.error();
    EXPECT_EQ(velk->stdout_text, "everyday\n") << velk->stderr_text;
    auto root = run("root", tries + " 2>/dev/null; true", 60s);
    ASSERT_TRUE(root.has_value()) << root.error();
    EXPECT_EQ(root->stdout_text.find("wrote"), std::string::npos) << root->stdout_text;
    EXPECT_EQ(root->stdout_text.find("moved"), std::string::npos) << root->stdout_text;
    EXPECT_EQ(root->stdout_text.find("mounted"), std::string::npos) << root->stdout_text;
  }
  // The program's own call changes them, renaming a new file over the bound one: the file the
  // call made is bound again, in the live container too.
  {
    runtime::ContainerScope inside(task);
    auto own = run_git_writable("cd " + project + " && git config user.email own@example.com && git config user.email", 60s);
    ASSERT_TRUE(own && own->code == 0) << (own ? own->stderr_text : own.error());
    EXPECT_EQ(own->stdout_text, "own@example.com\n");
    EXPECT_TRUE(wait_until([&] {
      auto again = run("velk", "echo x >> " + project + "/.git/config 2>/dev/null && echo wrote; true", 60s);
      return again && again->stdout_text.empty();
    }));
  }
  // A writer outside the sandbox (the user's own git, the host's rename): bound again too.
  const std::filesystem::path on_host = box_->dir() / "sandbox/home/velk/code/gs/.git";
  {
    std::ofstream(on_host / "config.velk-t") << util::testing::read_file(on_host / "config") << "[user]\n\tname = Me\n";
    std::filesystem::rename(on_host / "config.velk-t", on_host / "config");
  }
  {
    runtime::ContainerScope inside(task);
    EXPECT_TRUE(wait_until([&] {
      auto again = run("root", "echo x >> " + project + "/.git/config 2>/dev/null && echo wrote; true", 60s);
      return again && again->stdout_text.empty();
    }));
  }
  EXPECT_EQ(util::testing::read_file(on_host / "config").find("\nx\n"), std::string::npos);
  EXPECT_NE(util::testing::read_file(on_host / "config").find("name = Me"), std::string::npos);
  EXPECT_EQ(task->end().survivors, 0u);
  // The line the user allowed: a container of its own where they are writable.
  auto allowed = runtime::Container::make("test", runtime::GitSettings::writable);
  {
    runtime::ContainerScope inside(allowed);
    auto line = run("velk", "cd " + project + " && git remote add origin ../elsewhere && git remote", 60s);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(line->stdout_text, "origin\n") << line->stderr_text;
  }
  EXPECT_EQ(allowed->end().survivors, 0u);
  EXPECT_NE(util::testing::read_file(on_host / "config").find("[remote \"origin\"]"), std::string::npos);
}

// A code turn's container starts its runner while the guard looks at the turn's project: what the
// guard binds then (here a project it never held, made where the settings were writable) is
// read-only in that container too once the guard has answered, for the sandbox user and for root.
TEST_P(Containers, AContainerStartedBeforeTheGuardLooksHasTheBindsItMakes) {
  const std::string project = "/home/velk/code/late";
  ASSERT_TRUE(keep_git_settings());
  auto writable = runtime::Container::make("test", runtime::GitSettings::writable);
  {
    runtime::ContainerScope inside(writable);
    auto made = run("velk", "mkdir -p " + project + " && cd " + project + " && git init -q -b main && echo made", 60s);
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_EQ(made->stdout_text, "made\n") << made->stderr_text;
  }
  EXPECT_EQ(writable->end().survivors, 0u);
  auto task = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(task);
    auto up = run("velk", ":", 60s);
    ASSERT_TRUE(up.has_value() && up->code == 0) << (up ? up->stderr_text : up.error());
  }
  ASSERT_TRUE(keep_git_settings({project}, false));
  {
    runtime::ContainerScope inside(task);
    for (const char* user : {"velk", "root"}) {
      auto tried = run(user, "echo x >> " + project + "/.git/config 2>/dev/null && echo wrote; true", 60s);
      ASSERT_TRUE(tried.has_value()) << tried.error();
      EXPECT_EQ(tried->stdout_text, "") << user;
    }
  }
  EXPECT_EQ(task->end().survivors, 0u);
}

// The program's own git call answers only once what it renamed over the bound settings is bound
// again, so what a task does next never meets them writable; with the guard's daemon held still,
// it waits for the binds and then says that they are not kept.
TEST_P(Containers, TheProgramsOwnGitCallAnswersOnceItsSettingsStandReadOnlyAgain) {
  const std::string project = "/home/velk/code/gw";
  auto made = run_git_writable("mkdir -p " + project + " && cd " + project + " && git init -q -b main", 60s);
  ASSERT_TRUE(made && made->code == 0) << (made ? made->stderr_text : made.error());
  ASSERT_TRUE(keep_git_settings({project}));
  const std::string writable = "[ -w " + project + "/.git/config ] && echo writable; true";
  auto task = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(task);
    for (const char* name : {"one", "two", "three"}) {
      auto own = run_git_writable("cd " + project + " && git config user.name " + name, 60s);
      ASSERT_TRUE(own && own->code == 0) << (own ? own->stderr_text : own.error());
      EXPECT_EQ(own->stderr_text, "");
      auto next = run("velk", writable, 60s);
      ASSERT_TRUE(next.has_value()) << next.error();
      EXPECT_EQ(next->stdout_text, "") << "the call answered before its settings were bound again (" << name << ")";
    }
  }
  auto held = run("root", "kill -STOP $(cat /run/velk-git/daemon.pid)", 60s);
  ASSERT_TRUE(held && held->code == 0) << (held ? held->stderr_text : held.error());
  std::expected<CommandOutput, std::string> own;
  {
    runtime::ContainerScope inside(task);
    own = run_git_writable("cd " + project + " && git config user.name held", 60s);
  }
  auto resumed = run("root", "kill -CONT $(cat /run/velk-git/daemon.pid)", 60s);
  ASSERT_TRUE(resumed && resumed->code == 0) << (resumed ? resumed->stderr_text : resumed.error());
  ASSERT_TRUE(own && own->code == 0) << (own ? own->stderr_text : own.error());
  EXPECT_NE(own->stderr_text.find("not kept read-only again in time"), std::string::npos) << own->stderr_text;
  {
    runtime::ContainerScope inside(task);
    EXPECT_TRUE(wait_until([&] {
      auto again = run("velk", writable, 60s);
      return again && again->stdout_text.empty();
    }));
  }
  EXPECT_EQ(task->end().survivors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Containers, ::testing::Values("none", "v2", "v1"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace velk::sandbox_channel
