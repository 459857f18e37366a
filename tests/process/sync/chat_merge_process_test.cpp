// A heartbeat's chat written on two devices at once, in the running programs: device A's run
// goes on while device B's run of the same heartbeat arrives through the sync and the user types
// a message on A. Every turn ends on both devices exactly once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <map>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::Gate;

class ChatMergeProcess : public testing::SyncDevices {
 protected:
  // Ten percent of the real waits: the devices' own timed runs stay out of the tests' steps.
  int time_percent() const override { return 10; }

  static std::optional<json> chat_of(const Device& d, const std::string& id) {
    for (const auto& c : invoke(d.page, "list_chats"))
      if (c.value("id", "") == id) return c;
    return std::nullopt;
  }
  static bool run_done(const Device& d, const std::string& id, const std::string& answer) {
    auto chat = chat_of(d, id);
    if (!chat) return false;
    for (const auto& t : (*chat)["turns"])
      if (t.value("answer", "") == answer && t.value("done", false)) return true;
    return false;
  }

  void TearDown() override {
    gate_.open();  // a run still held at its model call ends with the test
    SyncDevices::TearDown();
  }

  Gate gate_;
  testkit::OllamaStub model_a_, model_b_;
};

TEST_F(ChatMergeProcess, AHeartbeatRunKeepsTheTurnsThatArriveWhileItRuns) {
  Gate& gate = gate_;
  model_a_.on("POST", "/api/chat", [&](const testkit::RecordedRequest&) {
    gate.wait();
    return testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: From A."));
  });
  model_b_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: From B.")));
  auto a = start_device("a");
  ASSERT_TRUE(a);
  auto b = start_device("b");
  ASSERT_TRUE(b);
  testing::use_stub_model(a->page, model_a_.base_url(), "1:stub-model");
  testing::use_stub_model(b->page, model_b_.base_url(), "1:stub-model");

  const json saved = invoke(a->page, "save_heartbeat",
                            {{"heartbeat", {{"name", "Daily"}, {"prompt", "Sum up the day."},
                                            {"schedule", {{"kind", "interval"}, {"minutes", 600}}}}}});
  const std::string hb = saved["id"];
  const std::string chat = "hb-" + hb;
  // The heartbeat's chat from before turns had ids, on both devices.
  invoke(a->page, "save_chat",
         {{"chat", {{"id", chat}, {"title", "Daily"}, {"updated", 1000}, {"heartbeat", hb},
                    {"turns", {{{"prompt", "p1"}, {"answer", "a1"}, {"ts", 100}},
                               {{"prompt", "p2"}, {"answer", "a2"}, {"ts", 200}}}}}}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_TRUE(chat_of(*b, chat));
  ASSERT_TRUE(testing::wait_until([&] { return invoke(b->page, "list_heartbeats").size() == 1u; }, 60s));

  // A's run starts and waits at its model call.
  invoke(a->page, "heartbeat_run_now", {{"id", hb}});
  ASSERT_TRUE(testing::wait_until([&] { return gate.waiting() >= 1; }, 120s));
  // The window on A holds the chat as it is now.
  json window = *chat_of(*a, chat);
  // B runs the same heartbeat; its turn reaches A through the cloud.
  invoke(b->page, "heartbeat_run_now", {{"id", hb}});
  ASSERT_TRUE(testing::wait_until([&] { return run_done(*b, chat, "From B."); }, 120s));
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  ASSERT_TRUE(run_done(*a, chat, "From B.")) << chat_of(*a, chat)->dump();
  // The user types a message on A; the window saves the copy it held.
  window["turns"].push_back({{"id", "typed-1"}, {"prompt", "And the weather?"}, {"answer", "Sunny."},
                             {"status", "completed"}, {"ts", 5000}});
  window["updated"] = 5000;
  invoke(a->page, "save_chat", {{"chat", window}});
  // A's run ends.
  gate.open();
  ASSERT_TRUE(testing::wait_until([&] { return run_done(*a, chat, "From A."); }, 120s));
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");

  const std::string expected[] = {"p1|a1", "p2|a2", "Sum up the day.|From B.", "Sum up the day.|From A.",
                                  "And the weather?|Sunny."};
  for (const Device* d : {&*a, &*b}) {
    const auto c = chat_of(*d, chat);
    ASSERT_TRUE(c);
    std::map<std::string, int> seen;
    for (const auto& t : (*c)["turns"]) seen[t.value("prompt", "") + "|" + t.value("answer", "")]++;
    int lost = 0, doubled = 0;
    for (const auto& e : expected) {
      if (seen[e] == 0) ++lost;
      if (seen[e] > 1) doubled += seen[e] - 1;
    }
    std::cout << d->home.filename().string() << ": " << (*c)["turns"].size() << " turns, " << lost << " lost, "
              << doubled << " doubled\n";
    EXPECT_EQ(lost, 0) << c->dump();
    EXPECT_EQ(doubled, 0) << c->dump();
    EXPECT_EQ((*c)["turns"].size(), std::size(expected)) << c->dump();
  }
}

}  // namespace
}  // namespace velk::app
