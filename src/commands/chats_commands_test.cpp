// The chat and activity commands through the dispatcher, with JSON arguments as the window sends
// them.
#include "commands/chats_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "activity/log.hpp"
#include "activity/summary.hpp"
#include "chats/store.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "mesh/node/node.hpp"
#include "util/test_tempdir.hpp"

namespace velk::commands {
namespace {
namespace fs = std::filesystem;

struct ChatsCommandsTest : ::testing::Test {
  util::testing::TempDir tmp;
  core::AppState state;
  core::Dispatcher dispatcher{state};
  std::unique_ptr<chats::ChatStore> store;
  std::unique_ptr<activity::Log> log;
  std::int64_t clock = 10'000;
  activity::Completer summary;
  std::optional<std::uint64_t> idle;

  void SetUp() override {
    store = std::make_unique<chats::ChatStore>(tmp.path() / "chats");
    log = std::make_unique<activity::Log>(activity::LogOptions{tmp.path() / "activity", [this] { return clock; },
                                                               [] { return std::uint16_t{1}; }, {}});
    register_chats_commands(dispatcher, ChatsCommandEnv{store.get(), log.get(), [this](const activity::SummaryRequest& r) {
                              return summary ? summary(r) : std::expected<std::string, std::string>(std::unexpected("none"));
                            },
                            [this] { return idle; }});
  }
  core::Answer call(std::string_view name, const char* json_args) {
    return dispatcher.call(name, core::Payload{core::Value::parse(json_args)});
  }
  // list_chats' answer as the window gets it.
  std::string listed() {
    auto answer = call("list_chats", "{}");
    if (!answer) return "error: " + answer.error();
    auto text = core::json_text_of(*answer);
    return text ? std::string(*text) : "not JSON text: " + answer->dump();
  }
};

TEST_F(ChatsCommandsTest, SaveListSearchDelete) {
  ASSERT_EQ(call("save_chat", R"({"chat":{"id":"c1","updated":1,"title":"Alpha plan"}})").value(), core::Value());
  ASSERT_TRUE(call("save_chat", R"({"chat":{"id":"c2","updated":2,"title":"Beta","project":"p"}})"));
  EXPECT_EQ(listed(), R"([{"id":"c2","project":"p","title":"Beta","updated":2},{"id":"c1","title":"Alpha plan","updated":1}])");
  EXPECT_EQ(call("search_chats", R"({"project":"default","query":"plan"})").value().dump(),
            R"([{"id":"c1","title":"Alpha plan","updated":1,"snippet":"Alpha plan"}])");
  EXPECT_EQ(call("save_chat", R"({"chat":{"id":"../x"}})").error(), "invalid chat id");
  EXPECT_EQ(call("delete_chat", R"({"id":"a b"})").error(), "invalid chat id");
  ASSERT_TRUE(call("delete_chat", R"({"id":"c1"})"));
  EXPECT_EQ(core::Value::parse(listed()).size(), 1u);
  // Arguments are checked by the command layer before a body runs.
  EXPECT_FALSE(call("delete_chat", R"({"id":5})"));
  EXPECT_FALSE(call("search_chats", R"({"project":"p"})"));
}

// The program's mesh link while signed out: ending a mesh chat then only forgets it.
class SignedOutMesh : public mesh::HostEnv {
 public:
  std::optional<mesh::CloudAccess> cloud_access() const override { return std::nullopt; }
  settings::AppSettings settings() const override { return {}; }
};

TEST_F(ChatsCommandsTest, DeletingAChatEndsItsMeshChatsOnlyWhileTheNodeRuns) {
  shared::Seed seed{};
  seed.fill(7);
  state.mesh = std::make_shared<mesh::Mesh>(seed);
  auto filed = [&](const std::string& key) {
    std::lock_guard lock(state.mesh->buyer.program_chats_lock);
    return state.mesh->buyer.program_chats.contains(key);
  };
  {
    std::lock_guard lock(state.mesh->buyer.program_chats_lock);
    state.mesh->buyer.program_chats["c1"] = {"m1"};
    state.mesh->buyer.program_chats["c2"] = {"m2"};
  }
  // The node has not started: the chat goes, its mesh chats stay filed.
  ASSERT_TRUE(call("delete_chat", R"({"id":"c1"})"));
  EXPECT_TRUE(filed("c1"));
  // Started: the deleted chat's entry is taken (in the background), the other chat's stays.
  ASSERT_TRUE(state.mesh->buyer.set_app(std::make_shared<SignedOutMesh>()));
  ASSERT_TRUE(call("delete_chat", R"({"id":"c2"})"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (filed("c2") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(filed("c2"));
  EXPECT_TRUE(filed("c1"));
}

TEST_F(ChatsCommandsTest, ActivitySinceHonoursTheSeenTime) {
  for (std::int64_t ts : {500, 1500, 2500}) {
    clock = ts;
    log->record("task", "completed", "t" + std::to_string(ts), "", "", 0);
  }
  ASSERT_EQ(call("activity_seen", R"({"at":1000})").value(), core::Value());
  auto out = call("activity_since", R"({"since":0})").value();
  EXPECT_EQ(out["seen"], 1000);
  ASSERT_EQ(out["entries"].size(), 2u);
  EXPECT_EQ(out["entries"][0].dump(),
            R"({"id":"2500-pc-0001","ts":2500,"kind":"task","status":"completed","title":"t2500","chat":"","session":"","cost":0.0,"place":"pc"})");
  ASSERT_TRUE(call("activity_seen", R"({"at":10})"));
  EXPECT_EQ(call("activity_since", R"({"since":2000})").value()["entries"].size(), 1u);
  EXPECT_EQ(call("activity_since", R"({"since":0})").value()["seen"], 1000);
}

// The Tasks page keeps what the user has already seen: every entry, newest first, and the seen
// time beside them, whatever the seen time is.
TEST_F(ChatsCommandsTest, ListActivityKeepsSeenEntries) {
  for (std::int64_t ts : {500, 1500, 2500}) {
    clock = ts;
    log->record(ts == 1500 ? "heartbeat" : "task", "completed", "t" + std::to_string(ts), "", "", 0);
  }
  for (const char* seen : {"0", "2000", "9000"}) {
    ASSERT_TRUE(call("activity_seen", (std::string(R"({"at":)") + seen + "}").c_str()));
    auto out = call("list_activity", "{}").value();
    EXPECT_EQ(out["seen"].dump(), seen);
    ASSERT_EQ(out["entries"].size(), 3u) << "seen " << seen;
    EXPECT_EQ(out["entries"][0]["ts"], 2500);
    EXPECT_EQ(out["entries"][1]["kind"], "heartbeat");
    EXPECT_EQ(out["entries"][2]["ts"], 500);
  }
  // The away card's reading still leaves out what was seen.
  EXPECT_EQ(call("activity_since", R"({"since":0})").value()["entries"].size(), 0u);
}

// What ended while the user was away stays to be read after the seen time has passed it (they
// watched later runs): the list is kept beside the seen time, is read by another log over the same
// folder (a restart), and is emptied only by a later call that says so.
TEST_F(ChatsCommandsTest, UnreadEntriesOutliveTheSeenTime) {
  for (std::int64_t ts : {500, 1500, 2500, 3500}) {
    clock = ts;
    log->record("task", "completed", "t" + std::to_string(ts), "", "", 0);
  }
  ASSERT_EQ(call("activity_seen", R"({"at":3000,"unread":["1500-pc-0001","2500-pc-0001","9999-pc-gone"]})").value(),
            core::Value());
  // Another log over the folder, as after a restart, reads the same list.
  activity::LogOptions again;
  again.folder = tmp.path() / "activity";
  EXPECT_EQ(activity::Log(again).read_unread(),
            (std::vector<std::string>{"1500-pc-0001", "2500-pc-0001", "9999-pc-gone"}));
  auto out = call("activity_since", R"({"since":0})").value();
  EXPECT_EQ(out["seen"], 3000);
  ASSERT_EQ(out["entries"].size(), 1u);
  EXPECT_EQ(out["entries"][0]["ts"], 3500);
  // Newest first; an id the log does not hold is left out.
  ASSERT_EQ(out["unread"].size(), 2u) << out.dump();
  EXPECT_EQ(out["unread"][0]["title"], "t2500");
  EXPECT_EQ(out["unread"][1]["title"], "t1500");
  auto listed = call("list_activity", "{}").value();
  EXPECT_EQ(listed["unread"].dump(), R"(["1500-pc-0001","2500-pc-0001","9999-pc-gone"])");
  // A mark without the list leaves it; the list given empty ends it.
  ASSERT_TRUE(call("activity_seen", R"({"at":3600})"));
  EXPECT_EQ(call("activity_since", R"({"since":0})").value()["unread"].size(), 2u);
  ASSERT_TRUE(call("activity_seen", R"({"at":3600,"unread":[]})"));
  EXPECT_EQ(call("activity_since", R"({"since":0})").value()["unread"].size(), 0u);
  EXPECT_EQ(call("list_activity", "{}").value()["unread"].dump(), "[]");
  // The file of the list is never read as an entry.
  EXPECT_EQ(call("list_activity", "{}").value()["entries"].size(), 4u);
}

TEST_F(ChatsCommandsTest, UnreadListRefusesWhatIsNoEntryId) {
  ASSERT_TRUE(call("activity_seen", R"({"at":100,"unread":["1500-pc-0001"]})"));
  for (const char* bad : {R"({"at":200,"unread":"1500-pc-0001"})", R"({"at":200,"unread":[5]})",
                          R"({"at":200,"unread":["../../settings"]})"}) {
    auto answer = call("activity_seen", bad);
    EXPECT_FALSE(answer) << bad;
  }
  // Nothing of a refused call took effect.
  EXPECT_EQ(call("list_activity", "{}").value()["unread"].dump(), R"(["1500-pc-0001"])");
  EXPECT_EQ(call("list_activity", "{}").value()["seen"], 100);
}

// The window tells from the computer's idle time whether the user was away while it showed.
TEST_F(ChatsCommandsTest, ActivitySinceCarriesTheComputersIdleTime) {
  const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
      {std::uint64_t{0}, "0"},
      {std::uint64_t{420'000}, "420000"},
      {std::uint64_t{86'400'000'000}, "86400000000"},
      {std::nullopt, "null"},  // no display to ask: the window counts only a hidden window
  };
  for (const auto& [value, shown] : cases) {
    idle = value;
    auto out = call("activity_since", R"({"since":0})").value();
    ASSERT_TRUE(out.contains("idle_ms")) << out.dump();
    EXPECT_EQ(out["idle_ms"].dump(), shown);
    EXPECT_TRUE(out["entries"].is_array());
  }
}

TEST_F(ChatsCommandsTest, ActivitySummary) {
  std::string last_user;
  summary = [&](const activity::SummaryRequest& r) -> std::expected<std::string, std::string> {
    last_user = r.user;
    return std::string(" Alles erledigt. ");
  };
  const char* three = R"({"entries":[{"id":"a","ts":1,"kind":"k","title":"t"},{"id":"b","ts":2,"kind":"k","title":"t"},
                                      {"id":"c","ts":3,"kind":"k","title":"t"}]})";
  EXPECT_EQ(call("activity_summary", three).value(), core::Value());
  EXPECT_TRUE(last_user.empty());
  const char* four = R"({"entries":[{"id":"a","ts":1,"kind":"task","status":"completed","title":"One","place":"pc"},{"id":"b","ts":2,"kind":"k","title":"t"},
                                     {"id":"c","ts":3,"kind":"k","title":"t"},{"id":"d","ts":4,"kind":"k","title":"t"}]})";
  EXPECT_EQ(call("activity_summary", four).value(), core::Value("Alles erledigt."));
  EXPECT_TRUE(last_user.starts_with("- task completed pc: One\n- k  : t"));
  EXPECT_FALSE(call("activity_summary", R"({"entries":[{"id":"a"}]})"));
  summary = nullptr;
  EXPECT_EQ(call("activity_summary", four).value(), core::Value()) << "a failed completion gives null";
}

}  // namespace
}  // namespace velk::commands
