// The buttons of the sync's damage notices, pressed in Chromium (frontend/e2e/sync-notice.mjs) in
// the running program with the stub cloud: after a restart with a chat and heartbeats.json damaged
// while the cloud does not answer, "Show the copy" shows the copy's folder, "Dismiss" only hides
// the chat's notice (it stays held back, and its good copy comes back from the cloud), and "Send
// this computer's version" asks first: cancelled, nothing changes; confirmed, the hold ends and the
// next run sends this computer's heartbeat list over the account's.
#include <signal.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class SyncNotice : public testing::SyncDevices {
 protected:
  // The device's own timed runs stay out of the test's steps.
  int time_percent() const override { return 100; }

  static fs::path data(const Device& d) { return d.home / ".velk"; }
  static void cut_in_half(const fs::path& file) {
    const std::string whole = read(file);
    write_file(file, whole.substr(0, whole.size() / 2));
  }
  std::string cloud_file(const std::string& root, const std::string& path) {
    auto store = stub_.sync_store();
    const auto& files = store.roots[root];
    const auto it = files.find(path);
    return it == files.end() ? std::string() : it->second.bytes;
  }
  static std::multiset<std::string> names_in(const json& list) {
    std::multiset<std::string> out;
    if (list.is_array())
      for (const auto& h : list) out.insert(h.value("name", ""));
    return out;
  }
  static std::vector<std::string> turn_ids(const std::string& text) {
    const json chat = json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (chat.is_object() && chat.contains("turns"))
      for (const auto& t : chat["turns"]) out.push_back(t.value("id", ""));
    return out;
  }
  // The core's record of each store's notice: store → {dismissed, marked}.
  static std::map<std::string, std::pair<bool, bool>> book(const Device& d) {
    std::map<std::string, std::pair<bool, bool>> out;
    const json all = json::parse(read(data(d) / "notices.json"), nullptr, false);
    if (all.is_object() && all.contains("notices"))
      for (const auto& n : all["notices"]) out[n.value("store", "")] = {n.value("dismissed", false), n.value("marked", false)};
    return out;
  }
  // What the window showed at each press (frontend/e2e/sync-notice.mjs).
  json press_buttons(const Device& d) {
    const fs::path out = home_ / "notice.txt";
    std::error_code ec;
    fs::remove(out, ec);
    auto env = env_;
    env.push_back("VELK_PAGE_URL=http://127.0.0.1:" + std::to_string(d.page.port) + "/?token=" + d.page.token);
    const pid_t node = spawn({"node", std::string(VELK_SOURCE_DIR) + "/frontend/e2e/sync-notice.mjs"}, env, out);
    EXPECT_EQ(wait_exit(node, std::chrono::minutes(4)), 0) << read(out);
    const std::string text = read(out);
    const auto at = text.find("sync-notice: ");
    if (at == std::string::npos) return json();
    return json::parse(text.substr(at + 13, text.find('\n', at) - at - 13), nullptr, false);
  }
};

TEST_F(SyncNotice, DismissOnlyHidesAndSendingThisVersionAsksThenEndsTheHold) {
  pid_t pid = -1;
  auto a = start_device("a", &pid, false,
                        [](const Page& page) { invoke(page, "set_settings", {{"patch", {{"language", "en"}}}}); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  const json t1 = {{"id", "t1"}, {"status", "completed"}, {"answer", "first"}};
  ASSERT_TRUE(add_heartbeat(a->page, "Daily").contains("id"));
  ASSERT_TRUE(add_heartbeat(a->page, "Weekly", 60 * 24 * 7).contains("id"));
  invoke(a->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "kept"}, {"turns", {t1}}}}});
  // (The chats' root holds more than the damaged chat: the cloud never lists it empty.)
  invoke(a->page, "save_chat", {{"chat", {{"id", "c2"}, {"title", "other"}, {"turns", {t1}}}}});
  ASSERT_EQ(sync(*a), "");
  const std::multiset<std::string> every = {"Daily", "Weekly"};
  ASSERT_EQ(names_in(json::parse(cloud_file("state", "heartbeats.json"), nullptr, false)), every);

  // A restarts with both files damaged while the cloud refuses every sync request.
  ::kill(pid, SIGKILL);
  wait_exit(pid);
  cut_in_half(data(*a) / "heartbeats.json");
  cut_in_half(data(*a) / "chats" / "c1.json");
  stub_.with_sync([](auto& s) { s.busy = 1'000'000; });
  const auto sync_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : stub_.requests()) n += r.path.starts_with("/api/sync/");
    return n;
  };
  const std::size_t asked_before = sync_requests();
  auto page = launch_in(a->home, &pid);
  ASSERT_TRUE(page);
  Device a2{a->home, *page};
  ASSERT_TRUE(wait_until([&] { return sync_requests() > asked_before && invoke(a2.page, "cloud_status")["syncing"] == false; },
                         std::chrono::minutes(3)));
  (void)invoke(a2.page, "list_chats");
  (void)invoke(a2.page, "list_heartbeats");
  ASSERT_TRUE(wait_until([&] {
    const auto b = book(a2);
    return b.contains("chat") && b.at("chat").second && b.contains("heartbeats") && b.at("heartbeats").second;
  }, std::chrono::minutes(2))) << read(data(a2) / "notices.json");
  // The user makes a heartbeat on the fallback list: this computer's own version.
  ASSERT_TRUE(add_heartbeat(a2.page, "Only here").contains("id"));
  std::string heartbeats_copy;
  for (const auto& n : invoke(a2.page, "list_notices"))
    if (n.value("store", "") == "heartbeats") heartbeats_copy = n.value("copy", "");
  ASSERT_FALSE(heartbeats_copy.empty());

  const json shown = press_buttons(a2);
  ASSERT_TRUE(shown.is_object()) << shown;
  std::map<std::string, json> before;
  for (const auto& n : shown["before"]) before[n.value("store", "")] = n;
  ASSERT_TRUE(before.contains("chat") && before.contains("heartbeats")) << shown.dump(2);
  for (const std::string store : {"chat", "heartbeats"}) {
    EXPECT_EQ(before[store].value("held", ""),
              "Until the good copy is back from the cloud, VELK sends nothing of this file. Dismissing only hides this notice.")
        << store;
    EXPECT_EQ(before[store]["buttons"], (json{"Show the copy", "Send this computer's version", "Dismiss"})) << store;
  }
  EXPECT_EQ(shown["afterDismiss"], json{"heartbeats"});
  const std::string question =
      "Send this computer's version of heartbeats.json over the one in your account? Every computer of your account then "
      "takes this version, and the copy in the cloud is replaced. Nothing of it is held back any more.";
  EXPECT_EQ(shown["cancelled"]["asked"], question);
  EXPECT_EQ(shown["cancelled"]["stores"], json{"heartbeats"});
  EXPECT_EQ(shown["sent"]["asked"], question);
  EXPECT_EQ(shown["sent"]["stores"], json::array());
  EXPECT_EQ(shown["reloaded"]["answered"], json::array());
  EXPECT_EQ(shown["reloaded"]["shown"], json::array());

  // "Show the copy" handed the copy's folder to the desktop's opener.
  EXPECT_TRUE(wait_until([&] { return read(a2.home / "opened.txt").find(fs::path(heartbeats_copy).parent_path().string()) != std::string::npos; },
                         std::chrono::seconds(30)))
      << read(a2.home / "opened.txt");
  // The core's record: the dismissed chat is hidden and still held back; the heartbeat list is not.
  const auto held = book(a2);
  EXPECT_EQ(held.at("chat"), std::pair(true, true)) << read(data(a2) / "notices.json");
  EXPECT_EQ(held.at("heartbeats"), std::pair(true, false)) << read(data(a2) / "notices.json");
  EXPECT_TRUE(invoke(a2.page, "list_notices").empty());

  // The cloud answers again: the chat's good copy comes back, and this computer's heartbeat list
  // goes over the account's, as the user chose.
  stub_.with_sync([](auto& s) { s.busy = 0; });
  ASSERT_EQ(sync(a2), "");
  EXPECT_EQ(turn_ids(cloud_file("chats", "c1.json")), std::vector<std::string>{"t1"});
  EXPECT_EQ(turn_ids(read(data(a2) / "chats" / "c1.json")), std::vector<std::string>{"t1"});
  EXPECT_EQ(names_in(json::parse(cloud_file("state", "heartbeats.json"), nullptr, false)),
            std::multiset<std::string>{"Only here"})
      << cloud_file("state", "heartbeats.json");
  EXPECT_EQ(names_in(invoke(a2.page, "list_heartbeats")), std::multiset<std::string>{"Only here"});
}

}  // namespace
}  // namespace velk::app
