#include "commands/emergency_stop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/agent_commands.hpp"
#include "core/app_state.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "key_capture/key_capture.hpp"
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

TEST(EmergencyStop, KillScriptAndItsCount) {
  const std::string_view script = emergency_kill_script();
  EXPECT_EQ(script.back(), '\n');
  EXPECT_NE(script.find("grep -qsxz VELK_AGENT_RUN=1 $p/environ && kill -KILL ${p#/proc/}"), std::string_view::npos);
  const struct {
    const char* output;
    std::uint64_t count;
  } cases[] = {{"3\n", 3},  {" 12 \n", 12}, {"+4", 4},  {"", 0},      {"\n", 0},    {"kill: no such process", 0},
               {"3x", 0},   {"-1", 0},      {"++3", 0}, {"+", 0},     {"1 2", 0},   {"18446744073709551616", 0}};
  for (const auto& c : cases) EXPECT_EQ(killed_count(c.output), c.count) << '"' << c.output << '"';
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
  EXPECT_EQ(stop_result_json(r).dump(), R"({"task":false,"code":0,"processes":)" + std::to_string(r.processes) + "}");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "VELK gestoppt | Alle Aufgaben der KI sind abgebrochen. Maus und Tastatur gehören dir.");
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

// The agent's work in the real sandbox, as the program binds it: what it ran as the sandbox user
// and what it handed to root both end; what nobody marked (the user's own, the program's) stays.
TEST_F(StopFixture, MarkedWorkEndsAsTheSandboxUserAndAsRoot) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "bubblewrap (scripts/install-deps)";
  sandbox_channel::reset();
  runtime::linux_sandbox::stop();
  runtime::linux_sandbox::Options o;
  o.data_dir = tmp_.path() / "sandbox";
  o.network = false;
  runtime::linux_sandbox::configure(o);
  struct Reset {
    ~Reset() {
      sandbox_channel::reset();
      runtime::linux_sandbox::stop();
      runtime::linux_sandbox::configure({});
    }
  } reset;

  agent::SandboxPort port = agent_services(*state_).sandbox;
  ASSERT_TRUE(port.ready()) << static_cast<int>(state_->sandbox.progress().phase) << " "
                            << state_->sandbox.progress().os_name;
  auto as_velk = port.run("setsid -f sleep 311 >/dev/null 2>&1; echo ok", 30s, {});
  ASSERT_EQ(as_velk.code, 0) << as_velk.stderr_text;
  auto as_root = port.run_as_root("setsid -f sleep 312 >/dev/null 2>&1; echo ok", 30s, {});
  ASSERT_EQ(as_root.code, 0) << as_root.stderr_text;
  auto unmarked = sandbox_channel::run("root", "setsid -f sleep 313 >/dev/null 2>&1; echo ok", 30s);
  ASSERT_TRUE(unmarked && unmarked->code == 0);
  auto alive = [](const char* what) {
    auto out = sandbox_channel::run("root", std::string("pgrep -fx '") + what + "' >/dev/null && echo yes || echo no", 30s);
    return out && out->stdout_text.starts_with("yes");
  };
  ASSERT_TRUE(alive("sleep 311"));
  ASSERT_TRUE(alive("sleep 312"));

  StopResult r = run_emergency_stop(*state_);
  EXPECT_EQ(r.processes, 2u);
  EXPECT_FALSE(alive("sleep 311")) << "the sandbox user's marked work";
  EXPECT_FALSE(alive("sleep 312")) << "the work handed to root";
  EXPECT_TRUE(alive("sleep 313")) << "unmarked work is nobody's to stop";
  EXPECT_EQ(run_emergency_stop(*state_).processes, 0u);
  (void)sandbox_channel::run("root", "pkill -fx 'sleep 313'; true", 30s);
}

}  // namespace
}  // namespace velk::commands
