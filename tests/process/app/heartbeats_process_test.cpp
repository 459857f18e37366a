// Heartbeats in the running program: build/velk headless in a home of its own with a short
// scheduler tick and a scripted model on loopback; heartbeats are made, run and changed over the
// bridge as the window does it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/stub_model_fixture.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class HeartbeatsProcess : public testing::StubModelProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-heartbeats"));
    env_.push_back("VELK_HEARTBEAT_TICK_MS=50");
    env_.push_back("TZ=Europe/Berlin");
  }

  std::optional<Page> start(pid_t& pid) { return start_on_stub(pid); }
};

TEST_F(HeartbeatsProcess, ADueHeartbeatRunsInItsOwnChatAndGetsItsNextRun) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  EXPECT_EQ(testing::invoke(*page, "list_heartbeats"), json::array());
  // Only name, prompt and schedule: an enabled heartbeat with notify "chat" in the active project.
  json saved = testing::invoke(*page, "save_heartbeat",
                               {{"heartbeat",
                                 {{"name", "Morning digest"},
                                  {"prompt", "Summarise the news."},
                                  {"schedule", {{"kind", "interval"}, {"minutes", 120}}}}}});
  const std::string id = saved["id"];
  ASSERT_EQ(id.size(), 12u) << saved.dump();
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["notify"], "chat");
  EXPECT_FALSE(saved["project"].get<std::string>().empty());
  ASSERT_TRUE(saved["next_run"].is_number());
  ASSERT_TRUE(testing::wait_until([&] { return events.seen("\"kind\":\"changed\""); }, 10s));

  // Bad input gets the user's text and changes nothing.
  struct Bad {
    json heartbeat;
    std::string error;
  } bad[] = {
      {{{"name", " "}, {"prompt", "x"}, {"schedule", {{"kind", "interval"}, {"minutes", 5}}}}, "The heartbeat needs a name."},
      {{{"name", "x"}, {"prompt", "x"}, {"schedule", {{"kind", "interval"}, {"minutes", 40321}}}},
       "The schedule is invalid: pick at least one weekday and a time, or an interval between 1 minute and 4 weeks."},
      {{{"id", "000000000000"}, {"name", "x"}, {"prompt", "x"}, {"schedule", {{"kind", "interval"}, {"minutes", 5}}}},
       "The heartbeat was not found."},
  };
  for (const auto& b : bad)
    EXPECT_EQ(testing::invoke(*page, "save_heartbeat", {{"heartbeat", b.heartbeat}}, 422)["error"], b.error);
  json wrong = testing::invoke(*page, "save_heartbeat", {{"heartbeat", {{"name", "x"}, {"prompt", "x"}, {"schedule", "daily"}}}}, 422);
  EXPECT_NE(wrong["error"].get<std::string>().find("invalid args `heartbeat`"), std::string::npos) << wrong.dump();
  EXPECT_EQ(testing::invoke(*page, "list_heartbeats").size(), 1u);

  // Run now: the scheduler announces it, the agent runs it with the scripted model.
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Nothing new today.")));
  json due = testing::invoke(*page, "heartbeat_run_now", {{"id", id}});
  const std::int64_t asked = due["next_run"];
  json after;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        after = testing::invoke(*page, "list_heartbeats")[0];
        return after["history"].size() == 1u;
      },
      30s, 50ms))
      << after.dump();
  EXPECT_EQ(after["runs"], 1);
  EXPECT_EQ(after["history"][0]["status"], "completed");
  EXPECT_GT(after["next_run"].get<std::int64_t>(), asked + 119 * 60'000);
  EXPECT_EQ(after["next_run"].get<std::int64_t>(), after["last_run"].get<std::int64_t>() + 120 * 60'000);
  EXPECT_TRUE(events.seen("\"kind\":\"due\""));

  // Its chat "hb-<id>" holds the turn with the answer; the activity log has a heartbeat entry.
  json chat;
  for (const auto& c : testing::invoke(*page, "list_chats"))
    if (c["id"] == "hb-" + id) chat = c;
  ASSERT_TRUE(chat.is_object());
  EXPECT_EQ(chat["title"], "Morning digest");
  ASSERT_EQ(chat["turns"].size(), 1u);
  EXPECT_EQ(chat["turns"][0]["prompt"], "Summarise the news.");
  EXPECT_EQ(chat["turns"][0]["answer"], "Nothing new today.");
  json activity;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        activity = testing::invoke(*page, "activity_since", {{"since", 0}});
        return !activity["entries"].empty();
      },
      10s, 50ms));
  EXPECT_EQ(activity["entries"][0]["kind"], "heartbeat");
  EXPECT_EQ(activity["entries"][0]["chat"], "hb-" + id);
  EXPECT_EQ(model_.chat_requests().size(), 1u);

  // Pause, then delete; the file follows.
  saved["enabled"] = false;
  json paused = testing::invoke(*page, "save_heartbeat", {{"heartbeat", saved}});
  EXPECT_TRUE(paused["next_run"].is_null());
  EXPECT_EQ(paused["runs"], 1);  // bookkeeping is the store's, not the editor's
  EXPECT_TRUE(testing::invoke(*page, "delete_heartbeat", {{"id", id}}).is_null());
  EXPECT_EQ(testing::invoke(*page, "delete_heartbeat", {{"id", id}}, 422)["error"], "The heartbeat was not found.");
  EXPECT_EQ(testing::read_file(home_ / ".velk" / "heartbeats.json"), "[]");
  events.stop();
}

TEST_F(HeartbeatsProcess, TheAssistantAsksThenDraftsAndTheDraftSaves) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  // The assistant takes the router's choice for its task: here the local model.
  testing::use_stub_model(*page, model_.base_url(), "1:stub-model", {{"routing_mode", "local"}, {"local_model", "stub-model"}});

  // Without a user turn nothing reaches the model.
  EXPECT_EQ(testing::invoke(*page, "heartbeat_assist", {{"turns", json::array()}, {"lang", "en"}}, 422)["error"],
            "Say first what the heartbeat should do.");
  EXPECT_TRUE(model_.chat_requests().empty());

  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
      "Here you go:\n```json\n{\"question\": \" At what time? \", \"options\": [\"07:00\", \"08:00\"]}\n```")));
  json turns = json::array({{{"role", "user"}, {"text", "Check example.org every weekday morning"}}});
  json question = testing::invoke(*page, "heartbeat_assist", {{"turns", turns}, {"lang", "fr"}});
  EXPECT_EQ(question, json::parse(R"({"kind":"question","question":"At what time?","options":["07:00","08:00"]})"));
  ASSERT_EQ(model_.chat_requests().size(), 1u);
  json sent = json::parse(model_.chat_requests()[0].body);
  ASSERT_EQ(sent["messages"].size(), 2u) << sent.dump();
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("The user's language: French. Now: "),
            std::string::npos);
  EXPECT_EQ(sent["messages"][1]["content"], "Check example.org every weekday morning");

  // The answer goes back as the next turns; an unusable first reply gets one reminder.
  turns.push_back({{"role", "assistant"}, {"text", "At what time?"}});
  turns.push_back({{"role", "user"}, {"text", "08:00"}});
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Let me think about it.")));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
      R"({"summary": "Checks the site on weekdays.", "heartbeat": {"name": "Site check", "prompt": "Open example.org and report errors.", "schedule": {"kind": "weekly", "days": [0, 1, 2, 3, 4], "time": "08:00"}, "effort": "low"}})")));
  json draft = testing::invoke(*page, "heartbeat_assist", {{"turns", turns}, {"lang", "en"}});
  ASSERT_EQ(draft["kind"], "draft") << draft.dump();
  EXPECT_EQ(draft["heartbeat"]["enabled"], true);
  ASSERT_EQ(model_.chat_requests().size(), 3u);
  json again = json::parse(model_.chat_requests()[2].body)["messages"];
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[5]["content"], "Reply only with the JSON object described above.");
  EXPECT_TRUE(testing::invoke(*page, "list_heartbeats").empty());  // the assistant stores nothing

  // Confirmed as it is, the draft saves with the record's defaults.
  json saved = testing::invoke(*page, "save_heartbeat", {{"heartbeat", draft["heartbeat"]}});
  EXPECT_EQ(saved["name"], "Site check");
  EXPECT_EQ(saved["effort"], "low");
  EXPECT_EQ(saved["notify"], "chat");
  EXPECT_TRUE(saved["next_run"].is_number());

  // The code window reaches the same store and assistant through its heartbeat operations.
  json listed = testing::invoke(*page, "code_call", {{"method", "heartbeats"}});
  ASSERT_EQ(listed["heartbeats"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["heartbeats"][0]["name"], "Site check");
  EXPECT_EQ(testing::invoke(*page, "code_call", {{"method", "heartbeat_assist"}, {"params", {{"turns", json::array()}}}},
                            422)["error"],
            "Say first what the heartbeat should do.");
  EXPECT_EQ(model_.chat_requests().size(), 3u);
}

}  // namespace
}  // namespace velk::app
