// Damaged files and the copies a run makes, in the running program: two programs and the stub
// cloud. A chat, the heartbeat list and a code session cut short on one device stay there as they
// are, are named, and never reach the cloud or the other device; settings that did not read are
// not sent over the account's. The sync panel, read in Chromium, names each copy for whose version
// it holds and counts every copy the run made.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::Gate;

class SyncDamage : public testing::SyncDevices {
 protected:
  // The devices' own timed runs stay out of the tests' steps.
  int time_percent() const override { return 100; }
  void TearDown() override {
    stub_.run_before_sync({});
    SyncDevices::TearDown();
  }

  // The device's own run after connecting has ended (it leads only once that run succeeded).
  static bool settled(const Device& d) {
    return testing::wait_until([&] {
      const auto status = invoke(d.page, "cloud_status");
      return status["leader"] == true && status["syncing"] == false;
    }, std::chrono::minutes(3));
  }
  std::optional<Device> english_device(const std::string& name) {
    auto d = start_device(name, nullptr, false,
                          [](const Page& page) { invoke(page, "set_settings", {{"patch", {{"language", "en"}}}}); });
    if (d && !settled(*d)) return std::nullopt;
    return d;
  }
  static fs::path data(const Device& d) { return d.home / ".velk"; }
  static std::string cut_in_half(const fs::path& file) {
    const std::string whole = read(file);
    const std::string half = whole.substr(0, whole.size() / 2);
    write_file(file, half);
    return half;
  }
  std::string cloud_file(const std::string& root, const std::string& path) {
    auto store = stub_.sync_store();
    const auto& files = store.roots[root];
    const auto it = files.find(path);
    return it == files.end() ? std::string() : it->second.bytes;
  }
  static json parsed(const std::string& text) { return json::parse(text, nullptr, false); }
  static std::vector<std::string> turn_ids(const json& chat) {
    std::vector<std::string> out;
    if (chat.is_object() && chat.contains("turns"))
      for (const auto& t : chat["turns"]) out.push_back(t.value("id", ""));
    return out;
  }
  // The damage a device's last run of a root named: path to side.
  static std::map<std::string, std::string> damaged(const Device& d, const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& x : root_state(d, root).value("damaged", json::array())) out[x.value("path", "")] = x.value("side", "");
    return out;
  }
  // The sync panel's rows as the device's window shows them (frontend/e2e/sync-panel.mjs).
  json panel(const Device& d) {
    const fs::path out = home_ / "panel.txt";
    std::error_code ec;
    fs::remove(out, ec);
    auto env = env_;
    env.push_back("VELK_PAGE_URL=http://127.0.0.1:" + std::to_string(d.page.port) + "/?token=" + d.page.token);
    const pid_t node = spawn({"node", std::string(VELK_SOURCE_DIR) + "/frontend/e2e/sync-panel.mjs"}, env, out);
    EXPECT_EQ(wait_exit(node, std::chrono::minutes(3)), 0) << read(out);
    const std::string text = read(out);
    const auto at = text.find("sync-panel: ");
    if (at == std::string::npos) return json();
    return parsed(text.substr(at + 12, text.find('\n', at) - at - 12));
  }
  static json panel_row(const json& rows, const std::string& root) {
    for (const auto& r : rows)
      if (r.value("root", "") == root) return r;
    return json::object();
  }
};

// A chat, heartbeats.json and a code session each cut in half on A (a crash while writing): A's
// runs keep them where they are and name them, in the run's state, the log and the panel; the
// cloud and B keep the good copies, the turn B had added included. A chat the cloud holds damaged
// (left by an older program) is not put in place of B's.
TEST_F(SyncDamage, AFileCutShortOnOneDeviceStaysThereAndTheGoodCopiesStayEverywhere) {
  auto a = english_device("a");
  ASSERT_TRUE(a);
  auto b = english_device("b");
  ASSERT_TRUE(b);

  const json t1 = {{"id", "t1"}, {"status", "completed"}, {"answer", "first"}};
  const json t2 = {{"id", "t2"}, {"status", "completed"}, {"answer", "added on B"}};
  invoke(a->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "kept"}, {"turns", {t1}}}}});
  invoke(a->page, "save_chat", {{"chat", {{"id", "c2"}, {"title", "other"}, {"turns", {t1}}}}});
  const json heartbeat = invoke(a->page, "save_heartbeat",
                                {{"heartbeat",
                                  {{"name", "Daily"},
                                   {"prompt", "Sum up the day."},
                                   {"enabled", false},
                                   {"schedule", {{"kind", "interval"}, {"minutes", 120}}}}}});
  ASSERT_TRUE(heartbeat.contains("id")) << heartbeat;
  const json session =
      invoke(a->page, "code_call", {{"method", "new_session"}, {"params", {{"folder", "demo"}, {"mode", "ask"}}}});
  ASSERT_TRUE(session.contains("id")) << session;
  const std::string session_file = session["id"].get<std::string>() + ".json";
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(turn_ids(parsed(read(data(*b) / "chats" / "c1.json"))), std::vector<std::string>{"t1"});
  ASSERT_TRUE(fs::exists(data(*b) / "code" / "sessions" / session_file));
  const std::string good_heartbeats = read(data(*b) / "heartbeats.json");
  const std::string good_session = read(data(*b) / "code" / "sessions" / session_file);
  const std::string good_c2 = read(data(*b) / "chats" / "c2.json");

  // B adds a turn; the cloud has it.
  invoke(b->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "kept"}, {"turns", {t1, t2}}}}});
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(turn_ids(parsed(cloud_file("chats", "c1.json"))), (std::vector<std::string>{"t1", "t2"}));

  // A's three files are cut short; the cloud's c2 is one an older program left damaged.
  const std::string cut_chat = cut_in_half(data(*a) / "chats" / "c1.json");
  const std::string cut_heartbeats = cut_in_half(data(*a) / "heartbeats.json");
  const std::string cut_session = cut_in_half(data(*a) / "code" / "sessions" / session_file);
  stub_.with_sync([&](auto& s) {
    auto& c2 = s.roots["chats"]["c2.json"];
    c2.bytes = good_c2.substr(0, good_c2.size() / 3);
    c2.mtime += 100;
  });

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(sync(*a), "") << round;
    ASSERT_EQ(sync(*b), "") << round;
  }

  // The cloud and B hold the good copies.
  EXPECT_EQ(turn_ids(parsed(cloud_file("chats", "c1.json"))), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(turn_ids(parsed(read(data(*b) / "chats" / "c1.json"))), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(cloud_file("state", "heartbeats.json"), good_heartbeats);
  EXPECT_EQ(read(data(*b) / "heartbeats.json"), good_heartbeats);
  EXPECT_EQ(cloud_file("code", session_file), good_session);
  EXPECT_EQ(read(data(*b) / "code" / "sessions" / session_file), good_session);
  EXPECT_EQ(read(data(*b) / "chats" / "c2.json"), good_c2);
  bool listed = false;
  for (const auto& h : invoke(b->page, "list_heartbeats")) listed = listed || h["id"] == heartbeat["id"];
  EXPECT_TRUE(listed) << "B still lists the heartbeat";
  // A's damaged files are where they were, as they were.
  EXPECT_EQ(read(data(*a) / "chats" / "c1.json"), cut_chat);
  EXPECT_EQ(read(data(*a) / "heartbeats.json"), cut_heartbeats);
  EXPECT_EQ(read(data(*a) / "code" / "sessions" / session_file), cut_session);

  // Named in the run's state, in the log and in the window.
  EXPECT_EQ(damaged(*a, "chats")["c1.json"], "local") << root_state(*a, "chats");
  EXPECT_EQ(damaged(*a, "state")["heartbeats.json"], "local") << root_state(*a, "state");
  EXPECT_EQ(damaged(*a, "code")[session_file], "local") << root_state(*a, "code");
  EXPECT_EQ(damaged(*b, "chats")["c2.json"], "cloud") << root_state(*b, "chats");
  const std::string log_a = read(data(*a) / "logs" / "velk.log");
  for (const std::string& line : std::vector<std::string>{"[VELK][SYNC] chats: c1.json ist beschädigt",
                                                          "[VELK][SYNC] state: heartbeats.json ist beschädigt",
                                                          "[VELK][SYNC] code: " + session_file + " ist beschädigt"})
    EXPECT_NE(log_a.find(line), std::string::npos) << line;
  EXPECT_NE(read(data(*b) / "logs" / "velk.log").find("[VELK][SYNC] chats: die Fassung der Cloud von c2.json ist beschädigt"),
            std::string::npos);

  // (A's run does not put the cloud's damaged c2 in place of A's either.)
  EXPECT_EQ(damaged(*a, "chats")["c2.json"], "cloud") << root_state(*a, "chats");
  EXPECT_EQ(read(data(*a) / "chats" / "c2.json"), good_c2);

  // The panel's lines, side by side with what each says.
  const auto lines = [](const json& row) {
    std::map<std::string, std::string> out;
    for (const auto& d : row.value("damaged", json::array())) {
      const std::string text = d["text"];
      out[text.substr(0, text.find(" ("))] = d["side"];
    }
    return out;
  };
  const auto here = [](const std::string& path) { return "Does not read as what it is: " + path; };
  const auto there = [](const std::string& path) { return "The cloud's copy does not read as what it is: " + path; };
  const json rows_a = panel(*a);
  // Each folder named in the user's words, never by the id the core gives it.
  for (const auto& [root, name] : std::map<std::string, std::string>{{"chats", "Chats"}, {"state", "Heartbeats"}, {"code", "Code sessions"}})
    EXPECT_EQ(panel_row(rows_a, root).value("name", ""), name) << rows_a;
  EXPECT_EQ(lines(panel_row(rows_a, "chats")),
            (std::map<std::string, std::string>{{here("c1.json"), "local"}, {there("c2.json"), "cloud"}}))
      << rows_a;
  EXPECT_EQ(lines(panel_row(rows_a, "state")), (std::map<std::string, std::string>{{here("heartbeats.json"), "local"}}))
      << rows_a;
  EXPECT_EQ(lines(panel_row(rows_a, "code")), (std::map<std::string, std::string>{{here(session_file), "local"}})) << rows_a;
  const json rows_b = panel(*b);
  EXPECT_EQ(lines(panel_row(rows_b, "chats")), (std::map<std::string, std::string>{{there("c2.json"), "cloud"}})) << rows_b;

  // A run of A's that brings something else does not read the heartbeat file it left alone: A's
  // list in memory stays whole, and a heartbeat made on A afterwards joins it everywhere.
  invoke(b->page, "write_memory_note", {{"id", "later"}, {"content", "from B"}});
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  ASSERT_NE(note(*a, "later").find("from B"), std::string::npos);
  invoke(a->page, "save_heartbeat",
         {{"heartbeat",
           {{"name", "Weekly"}, {"prompt", "Sum up the week."}, {"enabled", false}, {"schedule", {{"kind", "interval"}, {"minutes", 600}}}}}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  std::set<std::string> names;
  for (const auto& h : invoke(b->page, "list_heartbeats")) names.insert(h.value("name", ""));
  EXPECT_EQ(names, (std::set<std::string>{"Daily", "Weekly"}));
}

// Settings that did not read at the start (a damaged vault.enc) are the defaults, not the user's:
// they are not sent over the settings the account holds, by a sync run nor after a change, and
// the run says so.
TEST_F(SyncDamage, SettingsThatDidNotReadAreNotSentOverTheAccounts) {
  pid_t pid = -1;
  auto a = start_device("a", &pid, false,
                        [](const Page& page) { invoke(page, "set_settings", {{"patch", {{"language", "en"}}}}); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  invoke(a->page, "set_settings", {{"patch", {{"user_name", "Ada"}}}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(stub_.sync_store().profile["settings"].value("user_name", ""), "Ada") << stub_.sync_store().profile;
  const json sent = stub_.sync_store().profile;

  // The program ends; its vault.enc is cut short; it starts again.
  ::kill(pid, SIGKILL);
  wait_exit(pid);
  cut_in_half(data(*a) / "vault.enc");
  auto again = launch_in(a->home);
  ASSERT_TRUE(again);
  const Device a2{a->home, *again};
  ASSERT_TRUE(wait_until([&] { return invoke(a2.page, "cloud_status")["logged_in"] == true; }));
  ASSERT_EQ(sync(a2), "");
  EXPECT_EQ(stub_.sync_store().profile, sent) << "the account's settings stay as they were";
  const json settings = root_state(a2, "settings");
  ASSERT_TRUE(settings.is_object()) << invoke(a2.page, "cloud_sync_state");
  ASSERT_EQ(settings.value("damaged", json::array()).size(), 1u) << settings;
  EXPECT_EQ(settings["damaged"][0]["path"], "vault.enc");
  EXPECT_EQ(settings["damaged"][0]["side"], "local");
  EXPECT_NE(read(data(a2) / "logs" / "velk.log").find("[VELK][SYNC] settings: vault.enc ist beschädigt"), std::string::npos);

  // A setting changed now does not send the defaults it was made on either.
  invoke(a2.page, "set_settings", {{"patch", {{"user_name", "Bob"}}}});
  EXPECT_TRUE(wait_until([&] {
    return read(data(a2) / "logs" / "velk.log").find("[VELK][CLOUD] Einstellungen nicht hochgeladen: vault.enc ist beschädigt") !=
           std::string::npos;
  }));
  EXPECT_EQ(stub_.sync_store().profile, sent);
}

// B's run makes copies of four kinds: the cloud's version of a note changed on both devices
// ("(Cloud)"), B's own version of a profile file whose newer version came from A ("(Local)"), and
// four notes B's programs wrote to while the run had their old versions set aside (each kept
// beside A's version as "(Local)"). The state and the panel name every copy for whose version it
// holds, and the conflict count covers them all.
TEST_F(SyncDamage, ThePanelNamesEachCopyForWhatItIsAndCountsEveryCopy) {
  auto a = english_device("a");
  ASSERT_TRUE(a);
  auto b = english_device("b");
  ASSERT_TRUE(b);
  constexpr int kLate = 4;
  auto late = [](int i) { return "w" + std::to_string(i) + ".md"; };
  const std::int64_t t = 1'700'000'000;
  write_file(a->vault() / "c.md", "first");
  for (int i = 0; i < kLate; ++i) write_file(a->vault() / late(i), "first " + std::to_string(i));
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(read(b->vault() / late(kLate - 1)), "first " + std::to_string(kLate - 1));

  write_file(a->vault() / "c.md", "A's edit");
  for (int i = 0; i < kLate; ++i) write_file(a->vault() / late(i), "A's " + std::to_string(i));
  write_file(data(*a) / "profile" / "p.md", "A's, newer", t + 100);
  ASSERT_EQ(sync(*a), "");
  write_file(b->vault() / "c.md", "B's edit, longer");
  write_file(b->vault() / "u.md", "new on B");
  write_file(data(*b) / "profile" / "p.md", "B's, older", t);

  // B's programs hold the notes open; once B's run has put A's versions in place and is sending
  // its own, they write through them.
  std::vector<int> open_files;
  for (int i = 0; i < kLate; ++i) {
    open_files.push_back(::open((b->vault() / late(i)).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(open_files.back(), 0);
  }
  Gate sending;
  stub_.run_before_sync([&](const testkit::RecordedRequest& q) {
    if (q.method == "POST" && q.path == "/api/sync/upload" && q.param("root") == "memory:default") sending.wait();
  });
  auto run = std::async(std::launch::async, [&] { return sync(*b); });
  ASSERT_TRUE(wait_until([&] { return sending.waiting() > 0; }, std::chrono::minutes(3)));
  for (int i = 0; i < kLate; ++i) {
    const std::string text = "B's write during the run " + std::to_string(i);
    EXPECT_EQ(::pwrite(open_files[i], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(open_files[i]);
  }
  sending.open();
  ASSERT_EQ(run.get(), "");
  stub_.run_before_sync({});

  // The copies on disk, each with its text.
  ASSERT_EQ(read(b->vault() / "c (Cloud).md"), "A's edit");
  ASSERT_EQ(read(data(*b) / "profile" / "p (Local).md"), "B's, older");
  for (int i = 0; i < kLate; ++i)
    ASSERT_EQ(read(b->vault() / (late(i) + " (Local)")), "B's write during the run " + std::to_string(i)) << i;

  const json memory = root_state(*b, "memory:default");
  std::map<std::string, std::string> sides;
  // (Each copy by name alone says nothing of whose version it holds: "?".)
  auto side_of = [](const json& c) { return c.is_object() ? c.value("side", "") : std::string("?"); };
  auto path_of = [](const json& c) { return c.is_object() ? c.value("path", "") : c.get<std::string>(); };
  for (const auto& c : memory["conflictCopies"]) sides[path_of(c)] = side_of(c);
  std::map<std::string, std::string> made = {{"c (Cloud).md", "cloud"}};
  for (int i = 0; i < kLate; ++i) made[late(i) + " (Local)"] = "local";
  EXPECT_EQ(sides, made) << memory;
  EXPECT_EQ(memory["conflicts"], 1 + kLate) << memory;
  const json profile = root_state(*b, "profile");
  ASSERT_EQ(profile["conflictCopies"].size(), 1u) << profile;
  EXPECT_EQ(path_of(profile["conflictCopies"][0]), "p (Local).md");
  EXPECT_EQ(side_of(profile["conflictCopies"][0]), "local");

  const json rows = panel(*b);
  const json memory_row = panel_row(rows, "memory:default");
  EXPECT_EQ(memory_row.value("conflicts", ""), std::to_string(1 + kLate)) << memory_row;
  std::map<std::string, std::string> shown;
  for (const auto& c : memory_row.value("copies", json::array())) shown[c["text"].get<std::string>()] = c["side"].get<std::string>();
  std::map<std::string, std::string> expected = {{"Open the cloud's copy: c (Cloud).md", "cloud"}};
  for (int i = 0; i < kLate; ++i) expected["Open this computer's copy: " + late(i) + " (Local)"] = "local";
  EXPECT_EQ(shown, expected) << memory_row;
  const json profile_row = panel_row(rows, "profile");
  EXPECT_NE(profile_row.value("text", "").find("Open this computer's copy: p (Local).md"), std::string::npos) << profile_row;
  EXPECT_EQ(profile_row.value("text", "").find("Open the cloud's copy: p (Local).md"), std::string::npos) << profile_row;
}

}  // namespace
}  // namespace velk::app
