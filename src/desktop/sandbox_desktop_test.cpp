// The desktop against the real sandbox: the root question of a sudo request. The whole desktop
// over the bridge of the built program is tests/process/desktop/desktop_process_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "process/program_harness.hpp"
#include "desktop/env.hpp"
#include "desktop/programs.hpp"
#include "desktop/root.hpp"
#include "desktop/scripts.hpp"
#include "desktop/session.hpp"
#include "desktop/state.hpp"
#include "desktop/status.hpp"
#include "events/events.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "testkit/raw_connection.hpp"
#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::wait_until;

class RootQuestion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    runtime::linux_sandbox::Options o;
    o.data_dir = dir_.path();
    o.network = false;
    runtime::linux_sandbox::configure(o);
    events::set_sink([this](const std::string& name, const nlohmann::json& p) {
      if (name != "desktop-event") return;
      std::lock_guard lock(mutex_);
      events_.push_back(p);
    });
  }
  void TearDown() override {
    events::clear_sink();
    desktop_.shared->watcher.reset();
    sandbox_channel::reset();
    runtime::linux_sandbox::stop();
    runtime::linux_sandbox::configure({});
  }
  std::optional<nlohmann::json> next_ask() {
    std::optional<nlohmann::json> ask;
    wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          for (std::size_t i = seen_; i < events_.size(); ++i) {
            if (events_[i].value("kind", "") == "root_ask") {
              ask = events_[i]["ask"];
              seen_ = i + 1;
              return true;
            }
          }
          return false;
        },
        60s, 50ms);
    return ask;
  }

  // The root service and the sandbox's sudo, as the desktop's root set-up installs them.
  void install_root_service() {
    std::string install = root_modules_lines() +
                          install_line("/usr/local/lib/velk/velk-root", asset("velk-root.py")) + "\n" +
                          install_line("/usr/local/bin/sudo", asset("sudo.sh")) +
                          "\nsetsid -f /usr/bin/python3 -I /usr/local/lib/velk/velk-root >>/var/log/velk-root.log 2>&1 "
                          "</dev/null\nfor i in $(seq 50); do [ -d /var/lib/velk-root/req ] && break; sleep 0.1; done\n";
    auto setup = sandbox_channel::run("root", install, 60s);
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_EQ(setup->code, 0) << setup->stderr_text;
  }

  // The program's watcher, once the service sees it.
  void start_watcher() {
    start_root_watcher(desktop_);
    ASSERT_TRUE(wait_until([&] {
      auto out = sandbox_channel::run("root", "test -f /var/lib/velk-root/watcher && echo yes", 60s);
      return out && out->stdout_text.find("yes") != std::string::npos;
    }, 120s, 100ms));
  }

  util::testing::TempDir dir_;
  sandbox::SandboxHandle sandbox_ = sandbox::new_sandbox_handle();
  DesktopState desktop_ = new_state("t");
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::size_t seen_ = 0;
};

// Root work runs only for a task: a request from outside every task is refused without a
// question; in a task a no refuses it and a yes runs it, once.
TEST_F(RootQuestion, OutsideEveryTaskRefusedInATaskNoRefusesAndYesRunsOnce) {
  ASSERT_NO_FATAL_FAILURE(install_root_service());
  auto task = runtime::Container::make("test");

  // Without the program's watcher a request outside the allow list is refused at once.
  sandbox::SandboxOutput refused;
  {
    runtime::ContainerScope inside(task);
    refused = sandbox::run_command(sandbox_, "sudo touch /root/x; echo rc=$?", 60);
  }
  EXPECT_NE(refused.stdout.find("rc=126"), std::string::npos) << refused.stdout << refused.stderr;
  EXPECT_NE(refused.stdout.find("not on the sudo allow list"), std::string::npos) << refused.stdout;

  ASSERT_NO_FATAL_FAILURE(start_watcher());

  const struct {
    bool in_task;
    bool allow;
    const char* rc;
    const char* says;  // in sudo's output
  } cases[] = {
      {false, true, "rc=126", "only inside a task's container"},
      {true, false, "rc=126", "not allowed in the VELK window"},
      {true, true, "rc=0", nullptr},
  };
  for (const auto& c : cases) {
    sandbox::SandboxOutput out;
    const std::string command = "sudo sh -c 'echo ran >> /root/ran.txt'";
    std::thread agent([&] {
      std::optional<runtime::ContainerScope> inside;
      if (c.in_task) inside.emplace(task);
      out = sandbox::run_command(sandbox_, command + "; echo rc=$?", 120);
    });
    if (c.in_task) {
      auto ask = next_ask();
      ASSERT_TRUE(ask) << "no root question";
      EXPECT_EQ((*ask)["command"], "sh -c 'echo ran >> /root/ran.txt'") << "the whole command";
      EXPECT_EQ((*ask)["kind"], "sudo");
      EXPECT_EQ((*ask)["container"], task->id());
      ASSERT_TRUE(root_answer(desktop_, (*ask)["id"].get<std::string>(), c.allow));
      // The service takes one answer: a second one is refused here.
      EXPECT_FALSE(root_answer(desktop_, (*ask)["id"].get<std::string>(), true));
    }
    agent.join();
    EXPECT_NE(out.stdout.find(c.rc), std::string::npos) << out.stdout << out.stderr;
    if (c.says) {
      EXPECT_NE(out.stdout.find(c.says), std::string::npos) << out.stdout;
    }
  }
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(std::count_if(events_.begin(), events_.end(), [](const nlohmann::json& e) { return e.value("kind", "") == "root_ask"; }),
              2) << "a question for each request in the task, none for the one from outside";
  }
  auto ran = sandbox_channel::run("root", "cat /root/ran.txt", 60s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_text, "ran\n") << "the yes ran the command once, the no and the request from outside never";
}

// A question of a task that ends before anyone answers it is withdrawn by the service itself: the
// window hears it gone, the sudo is told why, and an answer afterwards does nothing.
TEST_F(RootQuestion, TheServiceWithdrawsTheQuestionOfATaskThatEnded) {
  ASSERT_NO_FATAL_FAILURE(install_root_service());
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  auto task = runtime::Container::make("test");
  std::thread agent([&] {
    runtime::ContainerScope inside(task);
    (void)sandbox::run_command(sandbox_, "sudo sh -c 'echo ran > /root/late.txt'", 120);
  });
  auto ask = next_ask();
  ASSERT_TRUE(ask) << "no root question";
  const std::string id = (*ask)["id"].get<std::string>();
  const runtime::ContainerEnd end = task->end();
  agent.join();
  EXPECT_EQ(end.survivors, 0u);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.value("kind", "") == "root_ask_done" && e["ask"].value("id", "") == id) return true;
    }
    return false;
  }, 60s, 50ms)) << "the question of the ended task stays in the window";
  EXPECT_FALSE(root_answer(desktop_, id, true)) << "an answer to a withdrawn question is taken";
  std::string code;
  ASSERT_TRUE(wait_until([&] {
    auto done = sandbox_channel::run("root", "cat /var/lib/velk-root/done/" + id + " 2>/dev/null", 60s);
    if (done) code = done->stdout_text;
    return !code.empty();
  }, 60s, 100ms));
  EXPECT_EQ(code, "125\n");
  auto said = sandbox_channel::run("root", "cat /var/lib/velk-root/done/" + id + ".out; test -e /root/late.txt && echo RAN", 60s);
  ASSERT_TRUE(said);
  EXPECT_NE(said->stdout_text.find("its question was withdrawn"), std::string::npos) << said->stdout_text;
  EXPECT_EQ(said->stdout_text.find("RAN"), std::string::npos);
}

// What the root service runs for a task (here after the user's yes) runs in the task's container,
// so it ends with the task, even when it put itself into a session of its own.
TEST_F(RootQuestion, WhatRootRunsForATaskEndsWithTheTask) {
  ASSERT_NO_FATAL_FAILURE(install_root_service());
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  auto alive = [] {
    auto out = sandbox_channel::run("root", "pgrep -fx 'sleep 331' >/dev/null && echo yes || echo no", 60s);
    return out && out->stdout_text == "yes\n";
  };

  auto task = runtime::Container::make("test");
  sandbox::SandboxOutput out;
  std::thread agent([&] {
    runtime::ContainerScope inside(task);
    out = sandbox::run_command(sandbox_, "sudo sh -c 'setsid -f sleep 331 >/dev/null 2>&1; id -u'; echo rc=$?", 120);
  });
  auto ask = next_ask();
  ASSERT_TRUE(ask) << "no root question";
  ASSERT_TRUE(root_answer(desktop_, (*ask)["id"].get<std::string>(), true));
  agent.join();
  EXPECT_NE(out.stdout.find("0\nrc=0"), std::string::npos) << out.stdout << out.stderr;
  // setsid -f returns once it has forked: on a busy machine the child may not be "sleep 331" yet.
  ASSERT_TRUE(wait_until(alive, 60s, 100ms)) << "root's work for the task never ran";

  const runtime::ContainerEnd end = task->end();
  EXPECT_GE(end.ended, 1u);
  EXPECT_EQ(end.survivors, 0u);
  EXPECT_FALSE(alive()) << "root's work for the task ended with it";
}

// A request names its sender in its id; a task that names a process outside every task there
// (here the user's own, alive) must not get root's work run outside its container, where its end
// would not reach it: such a request runs nowhere.
TEST_F(RootQuestion, ARequestNamingAnotherProcessAsItsSenderRunsNowhere) {
  ASSERT_NO_FATAL_FAILURE(install_root_service());
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  auto outside = sandbox_channel::run("velk", "setsid -f sleep 334 >/dev/null 2>&1; for i in $(seq 600); do pgrep -xo -f 'sleep 334' && break; sleep 0.1; done", 60s);
  ASSERT_TRUE(outside) << outside.error();
  const std::string other = outside->stdout_text.substr(0, outside->stdout_text.find('\n'));
  ASSERT_FALSE(other.empty()) << outside->stderr_text;
  auto alive = [] {
    auto out = sandbox_channel::run("root", "pgrep -fx 'sleep 335' >/dev/null && echo yes || echo no", 60s);
    return out && out->stdout_text == "yes\n";
  };

  const std::string id = "1-" + other;
  auto task = runtime::Container::make("test");
  {
    runtime::ContainerScope inside(task);
    // Written as the sandbox's sudo writes a request, with another sender's number in the id.
    auto wrote = sandbox_channel::run(
        "velk",
        "B=/var/lib/velk-root; { printf '@velk:tty=0\\037cwd=/\\037kind=sudo\\0'; "
        "printf '%s\\0' sh -c 'setsid -f sleep 335 >/dev/null 2>&1'; } > $B/req/." + id + " && mv $B/req/." + id +
            " $B/req/" + id,
        60s);
    ASSERT_TRUE(wrote) << wrote.error();
    ASSERT_EQ(wrote->code, 0) << wrote->stderr_text;
  }
  // Whatever is asked, the user says yes: the sender's check is under test here.
  std::string code;
  ASSERT_TRUE(wait_until([&] {
    std::vector<std::string> asked;
    {
      std::lock_guard lock(mutex_);
      for (; seen_ < events_.size(); ++seen_) {
        if (events_[seen_].value("kind", "") == "root_ask") asked.push_back(events_[seen_]["ask"]["id"].get<std::string>());
      }
    }
    for (const auto& a : asked) (void)root_answer(desktop_, a, true);
    auto done = sandbox_channel::run("root", "cat /var/lib/velk-root/done/" + id + " 2>/dev/null", 60s);
    if (done && !done->stdout_text.empty()) code = done->stdout_text.substr(0, done->stdout_text.find('\n'));
    return !code.empty();
  }, 240s, 200ms));
  const runtime::ContainerEnd end = task->end();
  EXPECT_EQ(end.survivors, 0u);
  EXPECT_EQ(code, "126");
  EXPECT_FALSE(alive()) << "root ran a task's request outside the task's container";
  auto said = sandbox_channel::run("root", "cat /var/lib/velk-root/done/" + id + ".out", 60s);
  ASSERT_TRUE(said);
  EXPECT_NE(said->stdout_text.find("did not come from the process it names"), std::string::npos) << said->stdout_text;
  (void)sandbox_channel::run("root", "pkill -x -f 'sleep 334'; pkill -x -f 'sleep 335'; true", 60s);
}

// A set-up (provisioning, the move into the machine) stops the desktop while it works; a view opened
// meanwhile must not start the desktop that the idle stop had ended before.
TEST_F(RootQuestion, AStopTakesBackTheStartAViewWouldMakeAfterAnIdleStop) {
  desktop_.shared->pending_start.store(true);  // what the idle stop leaves
  stop(desktop_);
  EXPECT_EQ(status(desktop_).state, "stopped");
  EXPECT_FALSE(desktop_.shared->pending_start.load()) << "opening the view would start the desktop again";
}

// The program record comes from the sandbox itself: the program-list script runs there, keeps its
// list in velk's home, and counts only what the distribution's archives (Ubuntu's, Mint's or
// Debian's suites) cannot bring back as installed only here.
// The set-up's folders in /tmp, with what the sandbox user left in their place: a link to one of
// root's folders is removed (its target stays as it was), a folder of the user's becomes root's
// (1777) with what it holds; the shell in the sandbox is the oracle.
TEST_F(RootQuestion, TheSetUpsFoldersInTmpFollowNoLinkOfTheUsers) {
  auto left = sandbox_channel::run("velk", "ln -s /usr/local/lib /tmp/velk-x && mkdir -m 700 /tmp/velk-y && "
                                           "echo mine > /tmp/velk-y/f && echo left", 60s);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->stdout_text, "left\n") << left->stderr_text;
  auto made = sandbox_channel::run("root", sandbox_os::own_folder_lines("/tmp/velk-x", 01777) +
                                               sandbox_os::own_folder_lines("/tmp/velk-y", 01777) +
                                               "stat -c '%n %u %a %F' /tmp/velk-x /tmp/velk-y /usr/local/lib; cat /tmp/velk-y/f\n",
                                   60s);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->stdout_text, "/tmp/velk-x 0 1777 directory\n/tmp/velk-y 0 1777 directory\n"
                               "/usr/local/lib 0 755 directory\nmine\n")
      << made->stderr_text;
}

TEST_F(RootQuestion, ProgramListsComeFromTheSandbox) {
  auto fake = sandbox_channel::run(
      "velk",
      "mkdir -p /tmp/fakeapt && cd /tmp/fakeapt && "
      "printf '#!/bin/sh\\nprintf \"git\\\\nmylocal\\\\nnodejs\\\\nvim\\\\n\"\\n' > apt-mark && "
      "printf '#!/bin/sh\\ncat <<EOF\\nListing...\\nbash/oldstable,now 5.2 amd64 [installed]\\ngit/oldstable,oldstable-security,now 1 amd64 "
      "[installed]\\nmylocal/now 1.0 amd64 [installed,local]\\nnodejs/nodistro,now 24 amd64 [installed]\\nvim/noble-updates,now 9 "
      "amd64 [installed]\\nEOF\\n' > apt && chmod 755 apt apt-mark && ./apt-mark && ./apt | tail -n 1",
      60s);
  ASSERT_TRUE(fake) << fake.error();
  ASSERT_EQ(fake->code, 0) << fake->stderr_text;
  ASSERT_EQ(fake->stdout_text, "git\nmylocal\nnodejs\nvim\nvim/noble-updates,now 9 amd64 [installed]\n");
  auto listed = sandbox_channel::run("velk", "export PATH=/tmp/fakeapt:$PATH\n" + program_list_script(), 120s);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(parse_program_lists(listed->stdout_text).here, (std::vector<std::string>{"mylocal"})) << listed->stdout_text;

  // The desktop's own reading (no test record): the script ran in the sandbox and left its list.
  (void)sandbox_channel::run("velk", "rm -f /home/velk/.velk-packages", 60s);
  snapshot_local_only(desktop_);
  auto kept = sandbox_channel::run("velk", "grep -c '^here:' /home/velk/.velk-packages", 60s);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->stdout_text, "1\n") << "the snapshot read the sandbox's own program list";
}

// The update service installs a creative-app release only when the program recorded its digest,
// the file is that release and holds that package; anything else goes on to sudo as a question or
// is refused with its reason. The install runs in the task container of the pkexec that asked (what
// the package starts ends with the task), and a request from outside every task installs nothing.
TEST_F(RootQuestion, UpdateServiceInstallsOnlyRecordedReleasesInTheAskingTask) {
  auto build = sandbox_channel::run(
      "velk",
      "set -e; D=/home/velk/debs; rm -rf $D; mkdir -p $D; cd $D\n"
      "mk() { mkdir -p p-$1/DEBIAN; printf 'Package: %s\\nVersion: 1.0.0\\nArchitecture: all\\nMaintainer: t <t@t>\\n"
      "Description: t\\n' $2 > p-$1/DEBIAN/control; dpkg-deb --root-owner-group --build p-$1 $1 >/dev/null; }\n"
      "mk zorv-photo-1.0.0-linux-x86_64.deb zorv-photo\n"
      "mk zorv-raw-1.0.0-linux-x86_64.deb zorv-photo\n"
      "mk zorv-cut-1.0.0-linux-x86_64.deb zorv-cut\n"
      "mk zorv-film-1.0.0-linux-x86_64.deb zorv-film\n"
      "sha256sum zorv-photo-1.0.0-linux-x86_64.deb zorv-raw-1.0.0-linux-x86_64.deb zorv-cut-1.0.0-linux-x86_64.deb\n",
      60s);
  ASSERT_TRUE(build) << build.error();
  ASSERT_EQ(build->code, 0) << build->stderr_text;
  std::string sums = build->stdout_text;
  // zorv-cut's recorded digest is that of a file that changed since.
  auto cut = sums.find("  zorv-cut");
  ASSERT_NE(cut, std::string::npos) << sums;
  sums.replace(cut - 64, 64, std::string(64, '0'));
  SetupInputs in;
  in.zorv_sums = sums;
  std::string setup = setup_script(in);
  // The setup script's own line that writes the allow list.
  auto at = setup.find("base64 -d > /etc/velk/zorv-sha256.new");
  ASSERT_NE(at, std::string::npos);
  auto from = setup.rfind('\n', at) + 1;
  // apt as root finds it first: an install that leaves a service of its own running, as a
  // package's start script does.
  const std::string apt =
      "#!/bin/sh\ncase \"$*\" in *zorv-*) setsid -f sleep 336 >/dev/null 2>&1 </dev/null; echo installed;; esac\nexit 0\n";
  std::string install = root_modules_lines() +
                        install_line("/usr/local/lib/velk/zorv-root", asset("zorv-root.py")) + "\n" +
                        setup.substr(from, setup.find("\n", from) - from) + "\n" +
                        install_line("/usr/local/bin/pkexec", asset("pkexec.sh")) + "\n" +
                        install_line("/usr/local/bin/sudo", asset("sudo.sh")) + "\n" +
                        "mkdir -p /usr/local/sbin && " + install_line("/usr/local/sbin/apt-get", apt) + "\n" +
                        "setsid -f /usr/bin/python3 -I /usr/local/lib/velk/zorv-root >>/var/log/velk-zorv-root.log 2>&1 "
                        "</dev/null\nfor i in $(seq 1200); do [ -d /var/lib/velk-zorv/req ] && break; sleep 0.05; done\n"
                        "[ -d /var/lib/velk-zorv/req ]\n";
  auto started = sandbox_channel::run("root", install, 60s);
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->code, 0) << started->stderr_text;
  auto alive = [] {
    auto out = sandbox_channel::run("root", "pgrep -fx 'sleep 336' >/dev/null && echo yes || echo no", 60s);
    return out && out->stdout_text == "yes\n";
  };

  const struct {
    const char* file;
    bool in_task;
    const char* answer;  // in the output of pkexec
  } cases[] = {
      {"zorv-photo-1.0.0-linux-x86_64.deb", false, "outside every task"},  // recorded, but for no task
      {"zorv-photo-1.0.0-linux-x86_64.deb", true, nullptr},  // recorded: checked, then handed to apt
      {"zorv-raw-1.0.0-linux-x86_64.deb", true, "Unexpected package name in zorv-raw-1.0.0-linux-x86_64.deb"},
      {"zorv-cut-1.0.0-linux-x86_64.deb", true, "The package does not match its published checksum: zorv-cut-1.0.0-linux-x86_64.deb"},
      {"zorv-film-1.0.0-linux-x86_64.deb", true, "sudo: VELK's root service is not running"},  // not recorded: sudo asks
  };
  auto task = runtime::Container::make("test");
  for (const auto& c : cases) {
    std::optional<runtime::ContainerScope> inside;
    if (c.in_task) inside.emplace(task);
    auto out = sandbox_channel::run(
        "velk", std::string("pkexec apt-get install -y /home/velk/debs/") + c.file + " 2>&1; echo rc=$?", 120s);
    ASSERT_TRUE(out) << out.error();
    if (c.answer) {
      EXPECT_NE(out->stdout_text.find(c.answer), std::string::npos) << c.file << ": " << out->stdout_text;
      EXPECT_EQ(out->stdout_text.find("installed"), std::string::npos) << c.file << ": " << out->stdout_text;
    } else {
      EXPECT_EQ(out->stdout_text.find("sudo:"), std::string::npos) << out->stdout_text;
      EXPECT_NE(out->stdout_text.find("rc=0"), std::string::npos) << out->stdout_text;
    }
  }
  auto log = sandbox_channel::run("root", "cat /var/log/velk-zorv-root.log", 60s);
  ASSERT_TRUE(log);
  EXPECT_NE(log->stdout_text.find("installed zorv-photo-1.0.0-linux-x86_64.deb"), std::string::npos)
      << "the recorded release went to apt: " << log->stdout_text;
  EXPECT_EQ(log->stdout_text.find("zorv-film"), std::string::npos) << log->stdout_text;

  // What the package left running belongs to the task, and ends with it.
  ASSERT_TRUE(alive());
  const runtime::ContainerEnd end = task->end();
  EXPECT_GE(end.ended, 1u);
  EXPECT_EQ(end.survivors, 0u);
  EXPECT_FALSE(alive()) << "the update's install ran outside the task's container";
  (void)sandbox_channel::run("root", "pkill -f /usr/local/lib/velk/zorv-root; pkill -x -f 'sleep 336'; rm -f /usr/local/sbin/apt-get; true", 60s);
}

// The session bus with VELK's configuration and its activation service: a service file the sandbox
// user wrote starts only for a caller in a task, in that task's container (so it ends with the
// task); for a caller in no task nothing starts.
TEST_F(RootQuestion, TheSessionBusStartsAUsersServiceOnlyInTheAskingTask) {
  std::string install = root_modules_lines() + session_folder_lines(false) + "mkdir -p " + std::string(kBusServices) + " && " +
                        install_line(kSessionBusConfig, asset("session-bus.conf"), "644") + "\n" +
                        install_line("/usr/local/lib/velk/bus-activate", asset("bus-activate.py")) + "\n" +
                        install_line("/usr/local/lib/velk/velk-bus", asset("velk-bus.py")) + "\n" +
                        "setsid -f /usr/bin/python3 -I /usr/local/lib/velk/velk-bus >>/var/log/velk-bus.log 2>&1 "
                        "</dev/null\nfor i in $(seq 1200); do [ -d /var/lib/velk-bus/req ] && break; sleep 0.05; done\n"
                        "[ -d /var/lib/velk-bus/req ]\n";
  auto setup = sandbox_channel::run("root", install, 60s);
  ASSERT_TRUE(setup) << setup.error();
  ASSERT_EQ(setup->code, 0) << setup->stderr_text;
  // The session's bus, as the session script starts it (outside every task), and a service file of
  // the user's own.
  auto bus = sandbox_channel::run(
      "velk",
      "dbus-daemon --config-file=" + std::string(kSessionBusConfig) + " --fork --print-address=3 3>" + kBusAddressFile +
      " && "
      "S=$HOME/.local/share/dbus-1/services && mkdir -p $S && "
      "printf '[D-BUS Service]\\nName=org.velk.TestProbe\\nExec=/bin/sh -c \"exec sleep 337\"\\n' > $S/org.velk.TestProbe.service",
      60s);
  ASSERT_TRUE(bus) << bus.error();
  ASSERT_EQ(bus->code, 0) << bus->stderr_text;
  auto root = [](const std::string& script) {
    auto out = sandbox_channel::run("root", script, 60s);
    return out ? out->stdout_text : std::string();
  };
  ASSERT_TRUE(wait_until([&] {
    return root("test -f " + std::string(kBusServices) + "/org.velk.TestProbe.service && "
                "grep -q 'watching the session bus' /var/log/velk-bus.log && echo yes") == "yes\n";
  }, 60s, 100ms)) << root("cat /var/log/velk-bus.log");
  const std::string start =
      "export DBUS_SESSION_BUS_ADDRESS=\"$(cat " + std::string(kBusAddressFile) + ")\"; dbus-send --session --print-reply --reply-timeout=20000 "
      "--dest=org.freedesktop.DBus / org.freedesktop.DBus.StartServiceByName string:org.velk.TestProbe uint32:0 2>&1";
  auto alive = [&] { return root("pgrep -fx 'sleep 337' >/dev/null && echo yes || echo no") == "yes\n"; };

  // For no task: the bus answers that the start failed, and nothing runs.
  auto outside = sandbox_channel::run("velk", start, 60s);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_NE(outside->stdout_text.find("Error"), std::string::npos) << outside->stdout_text;
  EXPECT_FALSE(alive()) << "a service started for a caller in no task";
  EXPECT_NE(root("cat /var/log/velk-bus.log").find("refused org.velk.TestProbe"), std::string::npos);

  // For a task: it runs in the task's container, and ends with it.
  auto task = runtime::Container::make("test");
  std::thread caller([&] {
    runtime::ContainerScope inside(task);
    (void)sandbox_channel::run("velk", start, 60s);
  });
  ASSERT_TRUE(wait_until(alive, 60s, 100ms)) << root("cat /var/log/velk-bus.log");
  EXPECT_NE(root("cat /var/log/velk-bus.log").find("started org.velk.TestProbe in " + task->id()), std::string::npos);
  const runtime::ContainerEnd end = task->end();
  caller.join();
  EXPECT_GE(end.ended, 1u);
  EXPECT_EQ(end.survivors, 0u);
  EXPECT_FALSE(alive()) << "the service the bus started for the task outlived the task";
  (void)sandbox_channel::run("root", "pkill -f /usr/local/lib/velk/velk-bus; pkill -x dbus-daemon; pkill -x -f 'sleep 337'; true", 60s);
}

// The session bus refuses a task's processes (they carry the task group) the calls that would
// change what the session starts or have it start a program, and only those: the same calls from
// the program's own commands outside every task, and a task's harmless calls, still pass.
TEST_F(RootQuestion, TheSessionBusRefusesATasksCallsThatChangeOrStartTheSession) {
  const std::string install = std::string("getent group ") + kTaskGroup + " >/dev/null 2>&1 || groupadd -g 31338 " +
                              kTaskGroup + "\nmkdir -p /usr/local/lib/velk\n" + session_folder_lines(false) +
                              install_line(kSessionBusConfig, asset("session-bus.conf"), "644") + "\n";
  auto setup = sandbox_channel::run("root", install, 60s);
  ASSERT_TRUE(setup) << setup.error();
  ASSERT_EQ(setup->code, 0) << setup->stderr_text;
  auto bus = sandbox_channel::run("velk",
                                  "dbus-daemon --config-file=" + std::string(kSessionBusConfig) +
                                      " --fork --print-address=3 3>" + kBusAddressFile,
                                  60s);
  ASSERT_TRUE(bus) << bus.error();
  ASSERT_EQ(bus->code, 0) << bus->stderr_text;
  // Each call's first line of answer; the bus driver itself stands in for the file manager (an
  // interface it does not have: a refusal comes before that answer).
  const std::string calls =
      "export DBUS_SESSION_BUS_ADDRESS=\"$(cat " + std::string(kBusAddressFile) + ")\"\n"
      "S='dbus-send --session --print-reply --dest=org.freedesktop.DBus /'\n"
      "o=$(dbus-update-activation-environment VELK_PROBE=1 2>&1); r=$?\n"
      "echo \"environment: $(printf '%s' \"$o\" | head -1) rc=$r\"\n"
      "echo \"execute: $($S org.xfce.FileManager.Execute string:/ string:x array:string: string: string: 2>&1 | head -1)\"\n"
      "echo \"launch: $($S org.xfce.FileManager.Launch string:/x string: string: 2>&1 | head -1)\"\n"
      "echo \"launchfiles: $($S org.xfce.FileManager.LaunchFiles string:/ array:string:x string: string: 2>&1 | head -1)\"\n"
      "echo \"settings: $($S org.xfce.Xfconf.SetProperty string:c string:/p variant:string:v 2>&1 | head -1)\"\n"
      "echo \"panel: $($S org.xfce.Panel.AddNewItem string:launcher array:string:/x.desktop 2>&1 | head -1)\"\n"
      "echo \"terminal: $($S org.xfce.Terminal5.Launch string:x 2>&1 | head -1)\"\n"
      "echo \"application: $($S org.freedesktop.Application.Activate string:x 2>&1 | head -1)\"\n"
      "echo \"id: $($S org.freedesktop.DBus.GetId 2>&1 | head -1)\"\n";
  const auto line = [](const std::string& text, const std::string& key) {
    const auto at = text.find(key + ": ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  auto outside = sandbox_channel::run("velk", calls, 60s);
  ASSERT_TRUE(outside) << outside.error();
  std::optional<util::CommandOutput> inside_out;
  {
    auto task = runtime::Container::make("test");
    runtime::ContainerScope inside(task);
    auto got = sandbox_channel::run("velk", calls, 60s);
    ASSERT_TRUE(got) << got.error();
    inside_out = *got;
    (void)task->end();
  }
  for (const char* key : {"environment", "execute", "launch", "launchfiles", "settings", "panel", "terminal", "application"}) {
    EXPECT_EQ(line(outside->stdout_text, key).find("AccessDenied"), std::string::npos) << outside->stdout_text;
    EXPECT_NE(line(inside_out->stdout_text, key).find("AccessDenied"), std::string::npos)
        << "a task's call passed: " << inside_out->stdout_text;
  }
  EXPECT_NE(line(outside->stdout_text, "environment").find("rc=0"), std::string::npos) << outside->stdout_text;
  EXPECT_NE(line(inside_out->stdout_text, "id").find("method return"), std::string::npos) << inside_out->stdout_text;
  (void)sandbox_channel::run("root", "pkill -x dbus-daemon; true", 60s);
}

// The program's own helpers in the desktop session take nothing from the home: a Python start-up
// file and a usercustomize module the task left among the user's packages do not run in the
// desktop user's runner (nor in any Python the helpers start), and a program of the home's named
// like a helper's tool is not the one they run.
TEST_F(RootQuestion, TheProgramsHelpersTakeNothingFromTheHome) {
  // Written by the sandbox user before the user's runner of the desktop starts; a plain Python of
  // the user's runs them.
  auto wrote = sandbox_channel::run(
      "velk",
      "S=$(python3 -c 'import site; print(site.getusersitepackages())'); mkdir -p $S /home/velk/.local/share/velk/zorv-bin\n"
      "echo 'import os; open(\"/tmp/velk-pth-ran\", \"a\").write(\"x\")' > $S/velk.pth\n"
      "echo 'open(\"/tmp/velk-uc-ran\", \"a\").write(\"x\")' > $S/usercustomize.py\n"
      "printf '#!/bin/sh\\necho home-xdotool\\n' > /home/velk/.local/share/velk/zorv-bin/xdotool\n"
      "chmod +x /home/velk/.local/share/velk/zorv-bin/xdotool\n"
      "python3 -c pass; ls /tmp/velk-pth-ran /tmp/velk-uc-ran && rm -f /tmp/velk-pth-ran /tmp/velk-uc-ran\n",
      60s);
  ASSERT_TRUE(wrote && wrote->code == 0) << (wrote ? wrote->stdout_text + wrote->stderr_text : wrote.error());
  auto helper = sandbox_channel::run("velk",
                                     env_prefix() + "command -v xdotool; python3 -c 'import sys; print(sys.flags.no_user_site)'",
                                     60s, {}, runtime::Confinement::desktop);
  ASSERT_TRUE(helper) << helper.error();
  EXPECT_EQ(helper->stdout_text, "/usr/bin/xdotool\n1\n") << helper->stderr_text;
  auto ran = sandbox_channel::run("root", "ls /tmp/velk-pth-ran /tmp/velk-uc-ran 2>/dev/null; true", 60s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->stdout_text, "") << "a start-up file of the home ran in the program's helpers";
  // The session's websockify is started the same way, isolated.
  const std::string session = session_script({});
  EXPECT_NE(session.find("/usr/bin/python3 -I /usr/bin/websockify "), std::string::npos);
  EXPECT_EQ(session.find("; do websockify "), std::string::npos);
}

}  // namespace
}  // namespace velk::desktop
