// The chat agent's task start through the dispatcher, as the window sends it: what the start does
// to the program's state before the run goes its own way.
#include "commands/agent_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "activity/log.hpp"
#include "agent/run_state.hpp"
#include "core/dispatcher.hpp"
#include "desktop_edits/desktop_edits.hpp"
#include "events/events.hpp"
#include "heartbeats/runner.hpp"
#include "heartbeats/store.hpp"
#include "toolsets/installer.hpp"

namespace velk::commands {
namespace {

using namespace std::chrono_literals;

// A task start drops the previous task's desktop edits (undo no longer reaches them) and tells the
// window once, with the count 0; a start after a task without edits tells nothing.
TEST(AgentTaskStart, DropsThePreviousTasksDesktopEdits) {
  core::AppState state;
  auto config = state.llm.client.config();
  config.ollama_base_url = "http://127.0.0.1:9";  // no model answers: the run ends on its own
  state.llm.client.set_config(config);
  core::Dispatcher dispatcher(state);
  AgentCommandEnv env;
  env.services = [](core::AppState&) { return agent::RunServices{}; };
  env.options.second = 1ms;
  env.options.poll = 5ms;
  env.options.wait_tick = 5ms;
  env.options.mcp_wait = 10ms;
  register_agent_commands(dispatcher, env);

  std::mutex lock;
  std::vector<nlohmann::json> edit_events;
  events::set_sink([&](const std::string& name, const nlohmann::json& payload) {
    if (name != "desktop-event" || payload.value("kind", "") != "edits") return;
    std::lock_guard guard(lock);
    edit_events.push_back(payload);
  });
  struct Case {
    std::int32_t edits;  // undo steps the previous task left
    std::size_t told;    // edit events of the start
  };
  const Case cases[] = {{3, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edits);
    {
      std::lock_guard guard(state.desktop.shared->edits_lock);
      if (c.edits > 0)
        desktop_edits::record(state.desktop.shared->edits, 7, "notes.txt - Mousepad", "editor", "typed", c.edits, 1000);
    }
    {
      std::lock_guard guard(lock);
      edit_events.clear();
    }
    auto started = dispatcher.call("start_agent_task", core::Payload{core::Value::parse(R"({"prompt":"hello","chat":"c1"})")});
    ASSERT_TRUE(started) << started.error();
    {
      std::lock_guard guard(state.desktop.shared->edits_lock);
      EXPECT_EQ(desktop_edits::pending_total(state.desktop.shared->edits), 0);
      EXPECT_FALSE(state.desktop.shared->edits.recent.empty()) << "the recent inputs stay for the prompt";
    }
    {
      std::lock_guard guard(lock);
      ASSERT_EQ(edit_events.size(), c.told);
      if (c.told) {
        EXPECT_EQ(edit_events[0]["count"], 0);
      }
    }
    // The run ends on its own before the next start.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (state.agent.is_busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(state.agent.is_busy());
  }
  events::clear_sink();
}

// A task that fits a creative app gets the app's note after its goal, and a slash command's rest
// becomes the goal; the note follows what the program's sandbox has installed and the autonomy.
TEST(AgentTaskPrompt, ATaskThatFitsACreativeAppGetsItsNote) {
  core::AppState state;
  ASSERT_TRUE(state.toolsets.installer);
  const agent::RunServices services = agent_services(state);
  ASSERT_TRUE(services.prompt.creative_fit);
  ASSERT_TRUE(services.prompt.app_hint_text);
  ASSERT_TRUE(services.prompt.app_catalog);
  EXPECT_EQ(services.prompt.app_catalog(), "") << "no app installed, no apps section";
  struct Case {
    const char* goal;
    bool installed;
    bool ask_first;
    const char* expected_goal;  // nullptr: the task fits no app
    const char* note_part;
  };
  const Case cases[] = {
      {"what is a photo?", false, true, nullptr, ""},
      {"/photo remove the sky", false, true, "remove the sky", "which is not installed. Ask the user"},
      {"/photo remove the sky", false, false, "remove the sky", "Install it first with zorv_install pixelzorv"},
      {"/photo", false, false, "PixelZorv", "Install it first"},
      {"please remove the background of cat.png", true, true, "please remove the background of cat.png",
       "Call zorv_guide pixelzorv first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.goal);
    {
      std::lock_guard guard(state.toolsets.installer->mutex);
      state.toolsets.installer->state.installed.clear();
      if (c.installed) state.toolsets.installer->state.installed.insert("zorv-photo");
    }
    auto fit = services.prompt.creative_fit(c.goal);
    auto hint = agent::creative_app_hint(fit ? std::optional<std::string_view>(fit->app) : std::nullopt,
                                         c.ask_first ? "balanced" : "free",
                                         fit ? fit->installed : std::vector<std::string>{}, services.prompt.app_hint_text);
    if (!c.expected_goal) {
      EXPECT_FALSE(fit);
      EXPECT_FALSE(hint);
      continue;
    }
    ASSERT_TRUE(fit);
    ASSERT_TRUE(hint);
    EXPECT_EQ(fit->goal, c.expected_goal);
    EXPECT_NE(hint->find(c.note_part), std::string::npos) << *hint;
    if (c.installed) {
      EXPECT_NE(services.prompt.app_catalog().find("Installed: pixelzorv."), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velk::commands

namespace velk::commands {
namespace {

// A heartbeat's run enters the task log under the heartbeat's name, as the heartbeat list and the
// away card name it; a chat's task and a run of a heartbeat no longer listed keep their task line.
TEST(AgentTaskLog, NamesAHeartbeatsRunByTheHeartbeat) {
  core::AppState state;
  heartbeats::Heartbeat beat;
  beat.name = "Morning news";
  beat.prompt = "Read the morning news and tell me the three main stories";
  beat.schedule = heartbeats::Schedule::weekly({0, 1, 2, 3, 4}, "07:30");
  auto saved = state.heartbeats.store->save(beat);
  ASSERT_TRUE(saved) << saved.error();
  const agent::RunServices services = agent_services(state);
  ASSERT_TRUE(services.record_activity);

  struct Case {
    std::string kind, chat, expected;
  };
  const Case cases[] = {
      {"heartbeat", heartbeats::chat_id(saved->id), "Morning news"},
      {"heartbeat", heartbeats::chat_id("gone0000000"), "Read the morning news and tell me the three main stories"},
      {"task", "c-news", "Read the morning news and tell me the three main stories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.chat);
    services.record_activity(c.kind, "completed", beat.prompt, c.chat, "", 0.0014, false);
    std::optional<activity::Entry> newest;
    for (const auto& e : activity::default_log().list_entries())
      if (e.chat == c.chat && (!newest || e.ts >= newest->ts)) newest = e;
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->title, c.expected);
    EXPECT_EQ(newest->kind, c.kind);
  }
}

}  // namespace
}  // namespace velk::commands
