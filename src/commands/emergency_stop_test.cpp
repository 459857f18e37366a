#include "commands/emergency_stop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/agent_commands.hpp"
#include "core/app_state.hpp"
#include "desktop/held.hpp"
#include "desktop/scripts.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "i18n/plural.hpp"
#include "key_capture/key_capture.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox_channel/channel.hpp"
#include "testkit/skip.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

class StopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "home");
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      if (name != "emergency_stop") return;
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
    vault::OpenOptions o;
    o.data_dir = tmp_.path() / "data";
    o.protection.key_dir = tmp_.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "machine-a";
    state_ = std::make_unique<core::AppState>(vault::Vault::open(o));
    state_->show_notification = [this](const std::string& title, const std::string& body) {
      notes_.push_back(title + " | " + body);
    };
  }
  void TearDown() override {
    events::clear_sink();
    i18n::set_current_language(i18n::Lang::en);
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  util::testing::TempDir tmp_;
  util::testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  std::unique_ptr<core::AppState> state_;
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> notes_;
};

// Nothing to stop but the keys: they go back, both phases reach the window, the notification is
// shown in the user's language, and a task that only waits counts as no task yet is cancelled.
TEST_F(StopFixture, KeysBackEventsAndNotificationWithoutWork) {
  key_capture::set_capture(true);
  ASSERT_TRUE(key_capture::capture_on());
  agent::set_status(state_->agent, "waiting");
  i18n::set_current_language(i18n::Lang::de);

  StopResult r = run_emergency_stop(*state_);
  EXPECT_FALSE(key_capture::capture_on()) << "the keys belong to the user again";
  EXPECT_FALSE(r.task);
  EXPECT_EQ(r.code, 0u);
  EXPECT_TRUE(state_->agent.state().cancel.load()) << "a waiting task is cancelled all the same";
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], (nlohmann::json{{"phase", "start"}}));
  EXPECT_EQ(ev[1]["phase"], "done");
  EXPECT_EQ(ev[1]["stopped"], nlohmann::json(stop_result_json(r)));
  EXPECT_EQ(stop_result_json(r).dump(), R"({"task":false,"code":0,"processes":)" + std::to_string(r.processes) +
                                            R"(,"survivors":)" + std::to_string(r.survivors) + R"(,"session":false})");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "VELK gestoppt | Alle Aufgaben der KI sind abgebrochen. Maus und Tastatur gehören dir.\nEs lief nichts.");
}

// The notification says what the stop ended, in the user's language: the chat task, the code
// sessions and processes (one and many), the whole desktop session; a survivor only when one did.
TEST_F(StopFixture, TheSummarySaysWhatTheStopEnded) {
  struct Case {
    StopResult r;
    i18n::Lang lang;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{}, i18n::Lang::en, "Nothing was running."},
      {{.task = true}, i18n::Lang::en, "Ended: the chat task."},
      {{.code = 1, .processes = 1}, i18n::Lang::en, "Ended: 1 code session, 1 sandbox process."},
      {{.task = true, .code = 2, .processes = 14, .session = true},
       i18n::Lang::en,
       "Ended: the chat task, 2 code sessions, 14 sandbox processes, the sandbox desktop session with every program in "
       "it, yours too (a fresh one starts)."},
      {{.task = true, .processes = 3}, i18n::Lang::de, "Beendet: die Chat-Aufgabe, 3 Sandbox-Prozesse."},
      {{.task = true, .processes = 3}, i18n::Lang::zh, "已结束：聊天任务、3 个沙盒进程。"},
      {{.code = 1}, i18n::Lang::fr, "Terminé : 1 session de code."},
      {{.processes = 2}, i18n::Lang::es, "Terminado: 2 procesos del sandbox."},
      {{.processes = 2}, i18n::Lang::it, "Terminato: 2 processi della sandbox."},
  };
  for (const auto& c : cases) {
    i18n::set_current_language(c.lang);
    EXPECT_EQ(stop_summary(c.r), c.want);
  }
}

// The notification's survivors and parts, each count in the singular or the plural form of the
// language: one process and one code session, then two of each.
TEST_F(StopFixture, EveryCountInItsLanguagesSingularOrPluralForm) {
  struct Case {
    StopResult r;
    i18n::Lang lang;
    const char* want;
  };
  const StopResult one{.task = true, .code = 1, .processes = 1, .survivors = 1, .session = true};
  const StopResult two{.code = 2, .processes = 2, .survivors = 2};
  const std::vector<Case> cases = {
      {one, i18n::Lang::en,
       "1 process of the AI's tasks could not be ended and is still running. Mouse and keyboard are yours.\n"
       "Ended: the chat task, 1 code session, 1 sandbox process, the sandbox desktop session with every program in it, "
       "yours too (a fresh one starts)."},
      {two, i18n::Lang::en,
       "2 processes of the AI's tasks could not be ended and are still running. Mouse and keyboard are yours.\n"
       "Ended: 2 code sessions, 2 sandbox processes."},
      {one, i18n::Lang::de,
       "1 Prozess der KI-Aufgaben ließ sich nicht beenden und läuft noch. Maus und Tastatur gehören dir.\n"
       "Beendet: die Chat-Aufgabe, 1 Code-Sitzung, 1 Sandbox-Prozess, die Desktop-Sitzung der Sandbox mit allen "
       "Programmen darin, auch deinen (eine neue startet)."},
      {two, i18n::Lang::de,
       "2 Prozesse der KI-Aufgaben ließen sich nicht beenden und laufen noch. Maus und Tastatur gehören dir.\n"
       "Beendet: 2 Code-Sitzungen, 2 Sandbox-Prozesse."},
      {one, i18n::Lang::fr,
       "1 processus des tâches de l’IA n’a pas pu être arrêté et tourne encore. La souris et le clavier sont à toi.\n"
       "Terminé : la tâche du chat, 1 session de code, 1 processus du bac à sable, la session de bureau du bac à sable "
       "avec tous ses programmes, les tiens aussi (une nouvelle démarre)."},
      {two, i18n::Lang::fr,
       "2 processus des tâches de l’IA n’ont pas pu être arrêtés et tournent encore. La souris et le clavier sont à "
       "toi.\nTerminé : 2 sessions de code, 2 processus du bac à sable."},
  };
  for (const auto& c : cases) {
    i18n::set_current_language(c.lang);
    EXPECT_EQ(stop_notice_body(c.r), c.want) << i18n::code(c.lang) << " " << c.r.survivors;
  }
  EXPECT_TRUE(i18n::plural_one(0, i18n::Lang::fr));
  EXPECT_FALSE(i18n::plural_one(0, i18n::Lang::en));
  EXPECT_FALSE(i18n::plural_one(1, i18n::Lang::zh));
}

// Each active word makes "task" true; every code runner gets its stop flag and loses its open
// question, and only the ones that were not idle count.
TEST_F(StopFixture, ChatTaskAndCodeTurns) {
  for (const char* word : {"running", "asking", "paused", "planning"}) {
    agent::set_status(state_->agent, word);
    EXPECT_TRUE(run_emergency_stop(*state_).task) << word;
  }
  agent::set_status(state_->agent, "completed");
  auto idle = state_->code_sessions.live_run("idle-session");
  auto busy = state_->code_sessions.live_run("busy-session");
  ASSERT_TRUE(busy->start_if_idle("running"));
  code::PendingRequest question;
  question.id = "q1";
  auto answer = question.reply.get_future();
  busy->set_pending(std::move(question));

  StopResult r = run_emergency_stop(*state_);
  EXPECT_FALSE(r.task);
  EXPECT_EQ(r.code, 1u);
  EXPECT_TRUE(idle->cancel.load());
  EXPECT_TRUE(busy->cancel.load());
  EXPECT_FALSE(busy->take_pending()) << "the open question is withdrawn";
  EXPECT_THROW(answer.get(), std::future_error) << "its asker hears no answer";
}

// The tasks' work in the real sandbox, as the program binds it: what a task ran as the sandbox
// user and what it handed to root both end, however they left their shell; what no task started
// (the user's own, the program's) stays; and a command a task tries after the stop does not run.
class SandboxStop : public StopFixture {
 protected:
  void start_sandbox(std::string task_cgroups) {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "bubblewrap (scripts/install-deps)";
    sandbox_channel::reset();
    runtime::linux_sandbox::stop();
    runtime::linux_sandbox::Options o;
    o.data_dir = tmp_.path() / "sandbox";
    o.network = false;
    o.task_cgroups = std::move(task_cgroups);
    runtime::linux_sandbox::configure(o);
  }
  void TearDown() override {
    (void)sandbox_channel::run("root", "pkill -f 'sleep 31[0-9]'; true", 30s);
    sandbox_channel::reset();
    runtime::linux_sandbox::stop();
    runtime::linux_sandbox::configure({});
    StopFixture::TearDown();
  }
  static bool alive(const char* what) {
    auto out = sandbox_channel::run("root", std::string("pgrep -fx '") + what + "' >/dev/null && echo yes || echo no", 30s);
    return out && out->stdout_text.starts_with("yes");
  }
  // A program just started with `setsid -f` may not have become itself yet: wait for it.
  static bool comes_up(const char* what) { return wait_until([what] { return alive(what); }, 120s); }
};

TEST_F(SandboxStop, TasksWorkEndsAsTheSandboxUserAndAsRootAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox(""));
  auto task = runtime::Container::make("chat");
  agent::SandboxPort port = agent_services(*state_).sandbox;
  ASSERT_TRUE(port.ready()) << static_cast<int>(state_->sandbox.progress().phase) << " "
                            << state_->sandbox.progress().os_name;
  {
    runtime::ContainerScope inside(task);
    auto as_velk = port.run("env -i setsid -f sleep 311 >/dev/null 2>&1; echo ok", 30s, {});
    ASSERT_EQ(as_velk.code, 0) << as_velk.stderr_text;
    auto as_root = port.run_as_root("setsid -f sleep 312 >/dev/null 2>&1; echo ok", 30s, {});
    ASSERT_EQ(as_root.code, 0) << as_root.stderr_text;
  }
  auto nobodys = sandbox_channel::run("root", "setsid -f sleep 313 >/dev/null 2>&1; echo ok", 30s);
  ASSERT_TRUE(nobodys && nobodys->code == 0);
  ASSERT_TRUE(comes_up("sleep 311"));
  ASSERT_TRUE(comes_up("sleep 312"));
  ASSERT_TRUE(comes_up("sleep 313"));

  StopResult r = run_emergency_stop(*state_);
  EXPECT_EQ(r.processes, 2u);
  EXPECT_EQ(r.survivors, 0u);
  EXPECT_FALSE(alive("sleep 311")) << "the sandbox user's work";
  EXPECT_FALSE(alive("sleep 312")) << "the work handed to root";
  EXPECT_TRUE(alive("sleep 313")) << "what no task started is nobody's to stop";
  {
    runtime::ContainerScope inside(task);
    auto after = port.run("echo ran", 30s, {});
    EXPECT_NE(after.code, 0);
    EXPECT_EQ(after.stdout_text, "");
    EXPECT_EQ(after.stderr_text, "the task was stopped");
  }
  EXPECT_EQ(run_emergency_stop(*state_).processes, 0u);
}

// Without a cgroup, a task's root process that killed its container's runner cuts its orphans
// loose: the stop cannot check them, and says so in its answer and its notification.
TEST_F(SandboxStop, WhatCannotBeCheckedIsReportedNotCalledStopped) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox("none"));
  auto task = runtime::Container::make("chat");
  {
    runtime::ContainerScope inside(task);
    (void)sandbox_channel::run(
        "root", "setsid -f sleep 314 >/dev/null 2>&1; kill -9 $(cat /run/velk-containers/" + task->id() + ".pid)", 30s);
  }
  ASSERT_TRUE(comes_up("sleep 314"));
  StopResult r = run_emergency_stop(*state_);
  EXPECT_EQ(r.survivors, 1u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["stopped"]["survivors"], 1);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "VELK stopped | 1 process of the AI's tasks could not be ended and is still running. "
                       "Mouse and keyboard are yours.\n" + stop_summary(r));
}

// What a task began outside its container: a process carrying the task group that got out of every
// container, and a program the session (here a daemon of the user's, in the background) started
// while the task held the desktop. The stop ends and counts both; the user's own programs started
// before, the daemon among them, stay.
TEST_F(SandboxStop, WhatATaskBeganOutsideItsContainerEndsAndTheUsersOwnStays) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox(""));
  const std::string install = std::string("getent group ") + desktop::kTaskGroup + " >/dev/null 2>&1 || groupadd -g 31338 " +
                              desktop::kTaskGroup + "\nmkdir -p /usr/local/lib/velk\n" +
                              desktop::install_line(desktop::kHeldProgram, desktop::asset("velk-held.py")) + "\n";
  auto setup = sandbox_channel::run("root", install, 30s);
  ASSERT_TRUE(setup && setup->code == 0) << (setup ? setup->stderr_text : setup.error());
  // The user's own, before any task: a program and a daemon that starts one more when told.
  for (const char* line : {"setsid -f sleep 317 >/dev/null 2>&1",
                           "setsid -f sh -c 'while [ ! -e /tmp/velk-go ]; do sleep 0.1; done; sleep 316; while :; do sleep 0.2; done' velk-t-daemon "
                           ">/dev/null 2>&1"}) {
    auto out = sandbox_channel::run("velk", line, 30s);
    ASSERT_TRUE(out && out->code == 0) << (out ? out->stderr_text : out.error());
  }
  ASSERT_TRUE(comes_up("sleep 317"));
  auto task = runtime::Container::make("chat");
  desktop::take_desktop();
  // While the task holds the desktop the daemon starts a program, and a process of the task's is
  // outside every container.
  auto later = sandbox_channel::run(
      "root",
      "touch /tmp/velk-go; g=$(getent group velk-task | cut -d: -f3); u=$(id -g velk); "
      "setsid -f setpriv --reuid=31337 --regid=$u --groups=$u,$g sleep 315 >/dev/null 2>&1",
      30s);
  ASSERT_TRUE(later && later->code == 0) << (later ? later->stderr_text : later.error());
  ASSERT_TRUE(wait_until([] { return alive("sleep 316") && alive("sleep 315"); }, 120s));

  StopResult r = run_emergency_stop(*state_);
  EXPECT_FALSE(alive("sleep 315")) << "the task's process outside its container";
  EXPECT_FALSE(alive("sleep 316")) << "what the session started while the task held the desktop";
  EXPECT_GE(r.processes, 2u);
  EXPECT_EQ(r.survivors, 0u);
  EXPECT_TRUE(alive("sleep 317")) << "the user's own program";
  auto daemon = sandbox_channel::run("root", "pgrep -f velk-t-daemon >/dev/null && echo yes", 30s);
  EXPECT_TRUE(daemon && daemon->stdout_text == "yes\n") << "the user's own daemon";
  (void)sandbox_channel::run("root", "pkill -f velk-t-daemon; true", 30s);
}

}  // namespace
}  // namespace velk::commands
