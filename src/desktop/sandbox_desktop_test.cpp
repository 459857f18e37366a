// The desktop against the real sandbox: the root question of a sudo request, and the whole desktop
// over the bridge of the built program (start, viewer door, phases, stop) under an X server of the
// test's own as the user's display.
#include <gtest/gtest.h>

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
#include <random>
#include <set>
#include <thread>

#include "process/program_harness.hpp"
#include "desktop/programs.hpp"
#include "desktop/root.hpp"
#include "desktop/scripts.hpp"
#include "desktop/state.hpp"
#include "events/events.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox_channel/channel.hpp"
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
    std::string install = "mkdir -p /usr/local/lib/velk\n" +
                          install_line("/usr/local/lib/velk/velk-root", asset("velk-root.py")) + "\n" +
                          install_line("/usr/local/bin/sudo", asset("sudo.sh")) +
                          "\nsetsid -f /usr/bin/python3 -I /usr/local/lib/velk/velk-root >>/var/log/velk-root.log 2>&1 "
                          "</dev/null\nfor i in $(seq 50); do [ -d /var/lib/velk-root/req ] && break; sleep 0.1; done\n";
    auto setup = sandbox_channel::run("root", install, 60s);
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_EQ(setup->code, 0) << setup->stderr_text;
  }

  util::testing::TempDir dir_;
  sandbox::SandboxHandle sandbox_ = sandbox::new_sandbox_handle();
  DesktopState desktop_ = new_state("t");
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::size_t seen_ = 0;
};

TEST_F(RootQuestion, NoRefusesAndYesRunsOnce) {
  ASSERT_NO_FATAL_FAILURE(install_root_service());

  // Without the program's watcher a request outside the allow list is refused at once.
  auto refused = sandbox::run_command(sandbox_, "sudo touch /root/x; echo rc=$?", 60);
  EXPECT_NE(refused.stdout.find("rc=126"), std::string::npos) << refused.stdout << refused.stderr;
  EXPECT_NE(refused.stdout.find("not on the sudo allow list"), std::string::npos) << refused.stdout;

  start_root_watcher(desktop_);
  ASSERT_TRUE(wait_until([&] {
    auto out = sandbox_channel::run("root", "test -f /var/lib/velk-root/watcher && echo yes", 10s);
    return out && out->stdout_text.find("yes") != std::string::npos;
  }, 30s, 100ms));

  for (bool allow : {false, true}) {
    sandbox::SandboxOutput out;
    const std::string command = "sudo sh -c 'echo ran >> /root/ran.txt'";
    std::thread agent([&] { out = sandbox::run_command(sandbox_, command + "; echo rc=$?", 120); });
    auto ask = next_ask();
    ASSERT_TRUE(ask) << "no root question";
    EXPECT_EQ((*ask)["command"], "sh -c 'echo ran >> /root/ran.txt'") << "the whole command";
    EXPECT_EQ((*ask)["kind"], "sudo");
    ASSERT_TRUE(root_answer(desktop_, (*ask)["id"].get<std::string>(), allow));
    agent.join();
    if (!allow) {
      EXPECT_NE(out.stdout.find("rc=126"), std::string::npos) << out.stdout;
      EXPECT_NE(out.stdout.find("not allowed in the VELK window"), std::string::npos) << out.stdout;
    } else {
      EXPECT_NE(out.stdout.find("rc=0"), std::string::npos) << out.stdout;
    }
  }
  auto ran = sandbox_channel::run("root", "cat /root/ran.txt", 10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_text, "ran\n") << "the yes ran the command once, the no never";
}

// What the root service runs for a task (here after the user's yes) runs in the task's container,
// so it ends with the task, even when it put itself into a session of its own.
TEST_F(RootQuestion, WhatRootRunsForATaskEndsWithTheTask) {
  ASSERT_NO_FATAL_FAILURE(install_root_service());
  start_root_watcher(desktop_);
  ASSERT_TRUE(wait_until([&] {
    auto out = sandbox_channel::run("root", "test -f /var/lib/velk-root/watcher && echo yes", 10s);
    return out && out->stdout_text.find("yes") != std::string::npos;
  }, 30s, 100ms));
  auto alive = [] {
    auto out = sandbox_channel::run("root", "pgrep -fx 'sleep 331' >/dev/null && echo yes || echo no", 10s);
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
  ASSERT_TRUE(alive());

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
  start_root_watcher(desktop_);
  ASSERT_TRUE(wait_until([&] {
    auto out = sandbox_channel::run("root", "test -f /var/lib/velk-root/watcher && echo yes", 10s);
    return out && out->stdout_text.find("yes") != std::string::npos;
  }, 30s, 100ms));
  auto outside = sandbox_channel::run("velk", "setsid -f sleep 334 >/dev/null 2>&1; sleep 0.2; pgrep -xo -f 'sleep 334'", 30s);
  ASSERT_TRUE(outside) << outside.error();
  const std::string other = outside->stdout_text.substr(0, outside->stdout_text.find('\n'));
  ASSERT_FALSE(other.empty()) << outside->stderr_text;
  auto alive = [] {
    auto out = sandbox_channel::run("root", "pgrep -fx 'sleep 335' >/dev/null && echo yes || echo no", 10s);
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
        30s);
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
    auto done = sandbox_channel::run("root", "cat /var/lib/velk-root/done/" + id + " 2>/dev/null", 10s);
    if (done && !done->stdout_text.empty()) code = done->stdout_text.substr(0, done->stdout_text.find('\n'));
    return !code.empty();
  }, 90s, 200ms));
  const runtime::ContainerEnd end = task->end();
  EXPECT_EQ(end.survivors, 0u);
  EXPECT_EQ(code, "126");
  EXPECT_FALSE(alive()) << "root ran a task's request outside the task's container";
  auto said = sandbox_channel::run("root", "cat /var/lib/velk-root/done/" + id + ".out", 10s);
  ASSERT_TRUE(said);
  EXPECT_NE(said->stdout_text.find("did not come from the process it names"), std::string::npos) << said->stdout_text;
  (void)sandbox_channel::run("root", "pkill -x -f 'sleep 334'; pkill -x -f 'sleep 335'; true", 10s);
}

// The program record comes from the sandbox itself: the program-list script runs there, keeps its
// list in velk's home, and counts only what the distribution's archives (Ubuntu's, Mint's or
// Debian's suites) cannot bring back as installed only here.
TEST_F(RootQuestion, ProgramListsComeFromTheSandbox) {
  auto fake = sandbox_channel::run(
      "velk",
      "mkdir -p /tmp/fakeapt && cd /tmp/fakeapt && "
      "printf '#!/bin/sh\\nprintf \"git\\\\nmylocal\\\\nnodejs\\\\nvim\\\\n\"\\n' > apt-mark && "
      "printf '#!/bin/sh\\ncat <<EOF\\nListing...\\nbash/oldstable,now 5.2 amd64 [installed]\\ngit/oldstable,oldstable-security,now 1 amd64 "
      "[installed]\\nmylocal/now 1.0 amd64 [installed,local]\\nnodejs/nodistro,now 24 amd64 [installed]\\nvim/noble-updates,now 9 "
      "amd64 [installed]\\nEOF\\n' > apt && chmod 755 apt apt-mark && ./apt-mark && ./apt | tail -n 1",
      30s);
  ASSERT_TRUE(fake) << fake.error();
  ASSERT_EQ(fake->code, 0) << fake->stderr_text;
  ASSERT_EQ(fake->stdout_text, "git\nmylocal\nnodejs\nvim\nvim/noble-updates,now 9 amd64 [installed]\n");
  auto listed = sandbox_channel::run("velk", "export PATH=/tmp/fakeapt:$PATH\n" + program_list_script(), 120s);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(parse_program_lists(listed->stdout_text).here, (std::vector<std::string>{"mylocal"})) << listed->stdout_text;

  // The desktop's own reading (no test record): the script ran in the sandbox and left its list.
  (void)sandbox_channel::run("velk", "rm -f /home/velk/.velk-packages", 30s);
  snapshot_local_only(desktop_);
  auto kept = sandbox_channel::run("velk", "grep -c '^here:' /home/velk/.velk-packages", 30s);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->stdout_text, "1\n") << "the snapshot read the sandbox's own program list";
}

// The update service installs a creative-app release only when the program recorded its digest,
// the file is that release and holds that package; anything else goes on to sudo as a question or
// is refused with its reason.
TEST_F(RootQuestion, UpdateServiceInstallsOnlyRecordedReleases) {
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
  std::string install = "mkdir -p /usr/local/lib/velk\n" +
                        install_line("/usr/local/lib/velk/zorv-root", asset("zorv-root.py")) + "\n" +
                        setup.substr(from, setup.find("\n", from) - from) + "\n" +
                        install_line("/usr/local/bin/pkexec", asset("pkexec.sh")) + "\n" +
                        install_line("/usr/local/bin/sudo", asset("sudo.sh")) + "\n" +
                        "setsid -f /usr/bin/python3 -I /usr/local/lib/velk/zorv-root >>/var/log/velk-zorv-root.log 2>&1 "
                        "</dev/null\nfor i in $(seq 50); do [ -d /var/lib/velk-zorv/req ] && break; sleep 0.1; done\n";
  auto started = sandbox_channel::run("root", install, 60s);
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->code, 0) << started->stderr_text;

  const struct {
    const char* file;
    const char* answer;  // in the output of pkexec
  } cases[] = {
      {"zorv-photo-1.0.0-linux-x86_64.deb", nullptr},  // recorded: checked, then handed to apt
      {"zorv-raw-1.0.0-linux-x86_64.deb", "Unexpected package name in zorv-raw-1.0.0-linux-x86_64.deb"},
      {"zorv-cut-1.0.0-linux-x86_64.deb", "The package does not match its published checksum: zorv-cut-1.0.0-linux-x86_64.deb"},
      {"zorv-film-1.0.0-linux-x86_64.deb", "sudo: VELK's root service is not running"},  // not recorded: sudo asks
  };
  for (const auto& c : cases) {
    auto out = sandbox_channel::run(
        "velk", std::string("pkexec apt-get install -y /home/velk/debs/") + c.file + " 2>&1; echo rc=$?", 120s);
    ASSERT_TRUE(out) << out.error();
    if (c.answer) {
      EXPECT_NE(out->stdout_text.find(c.answer), std::string::npos) << c.file << ": " << out->stdout_text;
    } else {
      EXPECT_EQ(out->stdout_text.find("sudo:"), std::string::npos) << out->stdout_text;
      EXPECT_EQ(out->stdout_text.find("rc=125"), std::string::npos) << out->stdout_text;
    }
  }
  auto log = sandbox_channel::run("root", "cat /var/log/velk-zorv-root.log", 30s);
  ASSERT_TRUE(log);
  EXPECT_NE(log->stdout_text.find(" zorv-photo-1.0.0-linux-x86_64.deb"), std::string::npos)
      << "the recorded release went to apt: " << log->stdout_text;
  EXPECT_EQ(log->stdout_text.find("zorv-film"), std::string::npos) << log->stdout_text;
  (void)sandbox_channel::run("root", "pkill -f /usr/local/lib/velk/zorv-root; true", 30s);
}

// ---- the whole desktop over the bridge ------------------------------------------------------------

std::string ns_of(const std::string& pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + pid + "/ns/pid", ec);
  return ec ? std::string() : target.string();
}

std::string parent_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PPid:", 0) == 0) return std::to_string(std::stol(line.substr(5)));
  }
  return "0";
}

// The command lines of every process in the program's sandbox (the PID namespace of a descendant
// of `root_pid` that is not ours).
std::vector<std::string> sandbox_processes(pid_t root_pid) {
  const std::string ours = ns_of("self");
  std::string sandbox_ns;
  std::vector<std::string> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(name);
  }
  for (const auto& p : pids) {
    std::string ns = ns_of(p);
    if (ns.empty() || ns == ours) continue;
    std::string up = p;
    for (int i = 0; i < 64 && up != "0" && up != "1"; ++i) {
      up = parent_of(up);
      if (up == std::to_string(root_pid)) {
        sandbox_ns = ns;
        break;
      }
    }
    if (!sandbox_ns.empty()) break;
  }
  std::vector<std::string> out;
  if (sandbox_ns.empty()) return out;
  for (const auto& p : pids) {
    if (ns_of(p) != sandbox_ns) continue;
    std::string cmd = app::testing::read_file("/proc/" + p + "/cmdline");
    for (auto& c : cmd) c = c == '\0' ? ' ' : c;
    out.push_back(cmd);
  }
  return out;
}

class DesktopProgram : public app::testing::ProgramFixture {};

TEST_F(DesktopProgram, StartsServesTheViewerBehindTheTokenAndStopsClean) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/Xvnc", "/usr/bin/xfce4-session", "/usr/bin/websockify"}) {
    if (!fs::exists(program)) VELK_SKIP_OR_FAIL() << program << " is not installed (scripts/install-deps)";
  }
  make_home("velk-desktop");
  // The user's display: an X server of this test's own.
  std::mt19937 rng(std::random_device{}());
  const std::string display = start_x_server("1024x768x24", 200 + static_cast<int>(rng() % 500));
  ASSERT_FALSE(display.empty()) << read(home_ / "xvfb.txt");

  const int viewer = testkit::free_port();
  std::vector<std::string> env = env_;
  env.push_back("DISPLAY=" + display);
  env.push_back("VELK_DESKTOP_PORT=" + std::to_string(viewer));
  env.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env, stdout_path(), home_ / "stderr.txt");
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(home_ / "stderr.txt");
  auto output = [&] { return read(log_path()) + read(home_ / "stderr.txt"); };

  httplib::Client events("127.0.0.1", page->port);
  events.set_read_timeout(300s);
  std::mutex mutex;
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    events.Get("/events", {{"X-Velk-Token", page->token}}, [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      return !done.load();
    });
  });
  // A failed assertion returns early: the event reader still stops and is joined.
  struct StopReader {
    std::function<void()> stop;
    ~StopReader() { stop(); }
  } stop_reader{[&] {
    done = true;
    events.stop();
    if (reader.joinable()) reader.join();
  }};

  httplib::Client bridge("127.0.0.1", page->port);
  bridge.set_read_timeout(300s);
  httplib::Headers auth = {{"X-Velk-Token", page->token}};
  auto started = bridge.Post("/invoke/start_desktop", auth, "{}", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body << output();
  auto status = nlohmann::json::parse(started->body);
  EXPECT_EQ(status["state"], "running");
  const std::string token = status["viewer_url"].get<std::string>().substr(
      status["viewer_url"].get<std::string>().find("token=") + 6, 48);
  EXPECT_NE(status["viewer_url"].get<std::string>().find("http://127.0.0.1:" + std::to_string(viewer) + "/velk.html?token="),
            std::string::npos);

  // The viewer page answers with the token and refuses without it.
  httplib::Client door("127.0.0.1", viewer);
  door.set_read_timeout(20s);
  auto with = door.Get("/velk.html?token=" + token);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 200);
  EXPECT_NE(with->body.find("VELK live desktop viewer"), std::string::npos);
  EXPECT_NE(with->get_header_value("Set-Cookie").find("velk_viewer=" + token), std::string::npos);
  auto without = door.Get("/velk.html");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 403);
  auto wrong = door.Get("/velk.html?token=" + std::string(48, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto library = door.Get("/core/rfb.js", {{"Cookie", "velk_viewer=" + token}});
  ASSERT_TRUE(library);
  EXPECT_EQ(library->status, 200) << "the page's own files ride on the cookie";

  // The phases arrived in order with their texts.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return received.find("Desktop is running.") != std::string::npos;
  }, 20s));
  {
    std::lock_guard lock(mutex);
    auto checking = received.find(R"("message":"Checking desktop components …")");
    auto starting = received.find(R"("message":"Starting desktop …")");
    auto running = received.find(R"("message":"Desktop is running.")");
    ASSERT_NE(checking, std::string::npos) << received;
    ASSERT_NE(starting, std::string::npos) << received;
    EXPECT_LT(checking, starting);
    EXPECT_LT(starting, running);
  }
  // The start's side steps: the creative apps' program folder, the update service's recorded
  // releases (none built in), the optional tools' check and the network guard.
  const fs::path box = home_ / ".velk" / "sandbox";
  EXPECT_TRUE(fs::is_directory(box / "home" / "velk" / ".local" / "share" / "velk" / "zorv-bin"));
  EXPECT_TRUE(fs::exists(box / "etc" / "velk" / "zorv-sha256"));
  EXPECT_EQ(read(box / "etc" / "velk" / "zorv-sha256"), "");
  EXPECT_TRUE(wait_until([&] {
    const std::string log = output();
    return log.find("[VELK][DESKTOP] Hilfsprogramme ") != std::string::npos ||
           log.find("[VELK][DESKTOP] installiert: ") != std::string::npos ||
           log.find("[VELK][DESKTOP] nicht installiert (") != std::string::npos;
  }, 60s)) << output();
  EXPECT_NE(output().find("[VELK][DESKTOP] Netzwächter der Sandbox: "), std::string::npos) << output();
  bool desktop_seen = false;
  for (const auto& cmd : sandbox_processes(pid)) {
    if (cmd.find("xfce4-session") != std::string::npos) desktop_seen = true;
  }
  EXPECT_TRUE(desktop_seen) << "the session runs inside the program's sandbox";

  // The window's snapshot and undo commands on the running desktop.
  auto snapshot = bridge.Post("/invoke/desktop_snapshot_png", auth, "{}", "application/json");
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->status, 200) << snapshot->body;
  auto png = sandbox::decode_base64(nlohmann::json::parse(snapshot->body).get<std::string>());
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*png)[i])); };
  EXPECT_EQ(byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19), 1024u) << "the snapshot is 1024 pixels wide";
  auto count = bridge.Post("/invoke/desktop_edits_count", auth, "{}", "application/json");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "0");
  auto undo = bridge.Post("/invoke/undo_desktop_edits", auth, "{}", "application/json");
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->status, 200) << undo->body;
  EXPECT_EQ(undo->body, "[]") << "nothing typed, nothing undone";

  // The chat agent drives the same desktop: it starts the editor, types and lists the windows;
  // the window's undo then takes the typing back.
  testkit::OllamaStub model;
  app::testing::invoke(*page, "set_settings",
                       {{"patch",
                         {{"ollama_base_url", model.base_url()},
                          {"native_tools", false},
                          {"notifications", false},
                          {"announce_secs", 0},
                          {"next_suggestions", false}}}});
  app::testing::invoke(*page, "set_chat_choice", {{"model", "1:stub-model"}, {"effort", "high"}});
  for (const char* reply : {"Thought: editor\nAction: open_app\nAction Input: text editor",
                            "Thought: type\nAction: type\nAction Input: velk agent note",
                            "Thought: look\nAction: list_windows\nAction Input: ",
                            "Thought: done\nFinal Answer: Typed."}) {
    model.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(reply)));
  }
  app::testing::invoke(*page, "start_agent_task",
                       {{"prompt", "Type a note in the text editor"}, {"chat", "c-desk"}, {"history", nlohmann::json::array()}});
  EXPECT_TRUE(wait_until([&] { return app::testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 180s, 200ms))
      << app::testing::invoke(*page, "get_agent_state").dump();
  nlohmann::json steps = app::testing::invoke(*page, "get_agent_steps");
  std::map<std::string, nlohmann::json> by_tool;
  for (const auto& st : steps) by_tool[st.value("tool", "")] = st;
  EXPECT_EQ(by_tool["open_app"]["ok"], true) << steps.dump();
  EXPECT_EQ(by_tool["type"]["ok"], true) << steps.dump();
  EXPECT_NE(by_tool["list_windows"].value("output", "").find("(mousepad)"), std::string::npos) << steps.dump();
  auto pending = app::testing::invoke(*page, "desktop_edits_count");
  EXPECT_TRUE(pending.is_number() && pending.get<int>() > 0) << pending.dump();
  auto undone = app::testing::invoke(*page, "undo_desktop_edits");
  ASSERT_TRUE(undone.is_array()) << undone.dump();
  ASSERT_EQ(undone.size(), 1u) << undone.dump();
  EXPECT_NE(undone[0].get<std::string>().find("Mousepad"), std::string::npos) << undone.dump();
  EXPECT_EQ(app::testing::invoke(*page, "desktop_edits_count"), 0);

  auto stopped = bridge.Post("/invoke/stop_desktop", auth, "{}", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  std::vector<std::string> left;
  bool clean = wait_until([&] {
    left.clear();
    for (const auto& cmd : sandbox_processes(pid)) {
      for (const char* name : {"Xvnc :7", "Xvfb :7", "xfce4-session", "xfwm4", "xfce4-panel", "xfdesktop", "websockify",
                               "x11vnc", "velk-keep-", "velk-capture", "chromium"}) {
        if (cmd.find(name) != std::string::npos) left.push_back(cmd);
      }
    }
    return left.empty();
  }, 30s, 200ms);
  EXPECT_TRUE(clean) << "left behind: " << (left.empty() ? "" : left.front());
  auto after = nlohmann::json::parse(bridge.Post("/invoke/get_desktop_status", auth, "{}", "application/json")->body);
  EXPECT_EQ(after["state"], "stopped");
  EXPECT_EQ(after["stream"], "");

  stop_reader.stop();
  bridge.Post("/quit", auth, "", "application/json");
  EXPECT_EQ(app::testing::wait_exit(pid, 30s), 0) << output();
}

}  // namespace
}  // namespace velk::desktop
