// Damaged files and the copies a run makes, in the running program: two programs and the stub
// cloud. A chat, the heartbeat list and a code session cut short on one device are told at once,
// kept aside, never reach the cloud or the other device, and get the cloud's good copy back; a
// store that started on its fallback after a restart sends nothing of it; settings that did not
// read are not sent over the account's. The sync panel, read in Chromium, names each copy for
// whose version it holds and counts every copy the run made.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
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

  std::optional<Device> english_device(const std::string& name) {
    auto d = start_device(name, nullptr, false,
                          [](const Page& page) { invoke(page, "set_settings", {{"patch", {{"language", "en"}}}}); });
    if (d && !settled(*d)) return std::nullopt;
    return d;
  }
  static fs::path data(const Device& d) { return d.home / ".velk"; }
  // A new code session's file name ("<id>.json"), or empty when none was made.
  static std::string new_session_file(const Page& page) {
    const json session =
        invoke(page, "code_call", {{"method", "new_session"}, {"params", {{"folder", "demo"}, {"mode", "ask"}}}});
    return session.contains("id") ? session["id"].get<std::string>() + ".json" : std::string();
  }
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

// A chat, heartbeats.json and a code session each cut in half on A (a crash while writing) while
// A runs: found by A's run (the chat already by its store's look before it), each is told at
// once in the window with its bytes kept aside, sent nowhere, and has its good copy back from
// that same run, which names it restored in its state, the log and the panel; the cloud and B keep
// the good copies, the turn B had added included, and A reads them at once. A chat the cloud
// holds damaged (left by an older program) is not put in place of B's.
TEST_F(SyncDamage, AFileCutShortOnOneDeviceIsToldKeptAsideAndGetsItsGoodCopyBack) {
  auto a = english_device("a");
  ASSERT_TRUE(a);
  auto b = english_device("b");
  ASSERT_TRUE(b);

  const json t1 = {{"id", "t1"}, {"status", "completed"}, {"answer", "first"}};
  const json t2 = {{"id", "t2"}, {"status", "completed"}, {"answer", "added on B"}};
  invoke(a->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "kept"}, {"turns", {t1}}}}});
  invoke(a->page, "save_chat", {{"chat", {{"id", "c2"}, {"title", "other"}, {"turns", {t1}}}}});
  const json heartbeat = add_heartbeat(a->page, "Daily");
  ASSERT_TRUE(heartbeat.contains("id")) << heartbeat;
  const std::string session_file = new_session_file(a->page);
  ASSERT_FALSE(session_file.empty());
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

  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  // What A's first run named stays in view until the test has read it: a run A starts by itself
  // (after the sessions it read again, say) waits at the cloud until then.
  Gate looked;
  auto holding = std::make_shared<std::atomic<bool>>(true);
  stub_.run_before_sync([&looked, holding](const testkit::RecordedRequest& q) {
    if (q.path == "/api/sync/manifest" && holding->load()) looked.wait();
  });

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
  // Told at once, each with the copy of its bytes, and each told restored: no longer marked.
  std::map<std::string, json> told;
  for (const auto& n : invoke(a->page, "list_notices")) told[n.value("store", "")] = n;
  for (const auto& [store, kept] : std::map<std::string, std::string>{{"chat", cut_chat},
                                                                    {"heartbeats", cut_heartbeats},
                                                                    {"code_session", cut_session}}) {
    ASSERT_TRUE(told.contains(store)) << store << " " << invoke(a->page, "list_notices");
    EXPECT_EQ(read(told[store].value("copy", "")), kept) << store;
    EXPECT_TRUE(told[store].value("restored", false)) << told[store];
    EXPECT_FALSE(told[store].value("marked", true)) << told[store];
  }
  // All three have their good copies back from that same run, and A reads them at once.
  EXPECT_EQ(turn_ids(parsed(read(data(*a) / "chats" / "c1.json"))), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(read(data(*a) / "heartbeats.json"), good_heartbeats);
  EXPECT_EQ(read(data(*a) / "code" / "sessions" / session_file), good_session);
  bool listed_on_a = false;
  for (const auto& h : invoke(a->page, "list_heartbeats")) listed_on_a = listed_on_a || h["id"] == heartbeat["id"];
  EXPECT_TRUE(listed_on_a) << "A lists the heartbeat again";

  // Named in the run's state, in the log and in the window.
  EXPECT_EQ(root_state(*a, "chats").value("mended", json::array()), json::array({"c1.json"})) << root_state(*a, "chats");
  EXPECT_EQ(root_state(*a, "state").value("mended", json::array()), json::array({"heartbeats.json"})) << root_state(*a, "state");
  EXPECT_EQ(root_state(*a, "code").value("mended", json::array()), json::array({session_file})) << root_state(*a, "code");
  EXPECT_EQ(damaged(*a, "state").count("heartbeats.json"), 0u) << root_state(*a, "state");
  EXPECT_EQ(damaged(*a, "code").count(session_file), 0u) << root_state(*a, "code");
  EXPECT_EQ(damaged(*b, "chats")["c2.json"], "cloud") << root_state(*b, "chats");
  const std::string log_a = read(data(*a) / "logs" / "velk.log");
  for (const std::string& line : std::vector<std::string>{"[VELK][SYNC] chats: c1.json aus der Cloud wiederhergestellt",
                                                          "[VELK][SYNC] state: heartbeats.json ist beschädigt",
                                                          "[VELK][SYNC] state: heartbeats.json aus der Cloud wiederhergestellt",
                                                          "[VELK][SYNC] code: " + session_file + " ist beschädigt",
                                                          "[VELK][SYNC] code: " + session_file + " aus der Cloud wiederhergestellt"})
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
  const auto there = [](const std::string& path) { return "The cloud's copy does not read as what it is: " + path; };
  const json rows_a = panel(*a);
  // Each folder named in the user's words, never by the id the core gives it.
  for (const auto& [root, name] : std::map<std::string, std::string>{{"chats", "Chats"}, {"state", "Heartbeats"}, {"code", "Code sessions"}})
    EXPECT_EQ(panel_row(rows_a, root).value("name", ""), name) << rows_a;
  EXPECT_EQ(lines(panel_row(rows_a, "chats")), (std::map<std::string, std::string>{{there("c2.json"), "cloud"}}))
      << rows_a;
  EXPECT_TRUE(lines(panel_row(rows_a, "state")).empty()) << rows_a;
  EXPECT_TRUE(lines(panel_row(rows_a, "code")).empty()) << rows_a;
  for (const auto& [root, path] : std::map<std::string, std::string>{{"chats", "c1.json"}, {"state", "heartbeats.json"}, {"code", session_file}})
    EXPECT_NE(panel_row(rows_a, root).value("text", "").find("Restored from the cloud: " + path), std::string::npos) << rows_a;
  const json rows_b = panel(*b);
  EXPECT_EQ(lines(panel_row(rows_b, "chats")), (std::map<std::string, std::string>{{there("c2.json"), "cloud"}})) << rows_b;
  holding->store(false);
  looked.open();

  // A's next run has nothing left to put right.
  ASSERT_EQ(sync(*a), "");
  for (const std::string root : {"chats", "state", "code"}) {
    const std::map<std::string, std::string> left =
        root == "chats" ? std::map<std::string, std::string>{{"c2.json", "cloud"}} : std::map<std::string, std::string>{};
    EXPECT_EQ(damaged(*a, root), left) << root_state(*a, root);
    EXPECT_TRUE(root_state(*a, root).value("mended", json::array()).empty()) << root_state(*a, root);
  }

  // A heartbeat made on A afterwards joins the list everywhere.
  add_heartbeat(a->page, "Weekly", 600);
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

// Stores whose file did not read at a restart (heartbeats, settings, the project list, a chat, a
// code session) run on their fallback, and the change made on it goes over nothing: the cloud and
// B keep every good entry plus the change where the cloud can take one, A gets the good entries
// back from its next run, a restart later sends nothing of the fallback either, a damaged file
// removed by hand comes back instead of going everywhere, and no kept copy reaches the cloud. One
// table of stores and steps.
TEST_F(SyncDamage, AStoreOnItsFallbackAfterARestartLosesNothingAnywhere) {
  pid_t pid = -1;
  auto a = start_device("a", &pid, false,
                        [](const Page& page) { invoke(page, "set_settings", {{"patch", {{"language", "en"}}}}); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  auto b = english_device("b");
  ASSERT_TRUE(b);
  const json t1 = {{"id", "t1"}, {"status", "completed"}, {"answer", "first"}};
  ASSERT_TRUE(add_heartbeat(a->page, "Daily").contains("id"));
  ASSERT_TRUE(add_heartbeat(a->page, "Weekly").contains("id"));
  invoke(a->page, "set_settings", {{"patch", {{"user_name", "Ada"}}}});
  invoke(a->page, "create_project", {{"name", "Garden"}, {"description", "plants"}, {"activate", false}});
  invoke(a->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "kept"}, {"turns", {t1}}}}});
  const std::string session_file = new_session_file(a->page);
  ASSERT_FALSE(session_file.empty());
  // (Each device's run sends its own settings: A's go last, and are the account's.)
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(stub_.sync_store().profile["settings"].value("user_name", ""), "Ada");

  const std::set<std::string> good_beats = {"Daily", "Weekly"};
  auto names_in = [](const json& list) {
    std::set<std::string> out;
    if (list.is_array())
      for (const auto& h : list) out.insert(h.value("name", ""));
    return out;
  };
  auto listed_beats = [&](const Device& d) { return names_in(invoke(d.page, "list_heartbeats")); };
  auto has_all = [](const std::set<std::string>& have, const std::set<std::string>& want) {
    return std::ranges::includes(have, want);
  };
  auto chat_turns = [&](const std::string& text) { return turn_ids(parsed(text)); };
  const std::vector<std::string> good_turns = {"t1"};
  const std::string good_session = cloud_file("code", session_file);
  ASSERT_FALSE(good_session.empty());

  // What every step gives, store by store; each cell must hold.
  std::map<std::string, std::map<std::string, bool>> table;
  auto restart = [&](const std::function<void()>& damage) -> std::optional<Device> {
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    damage();
    auto page = launch_in(a->home, &pid);
    if (!page) return std::nullopt;
    return Device{a->home, *page};
  };
  // The run after connecting is held at the cloud until the test has made its change: every
  // listing waits while the gate is shut. The first one held need not be the restarted program's
  // (the killed one may have asked just before its end, every few seconds it ran), so that run is
  // known by the program's own status: under way, and unable to end while the gate holds.
  auto hold_runs = [&](Gate& gate) {
    stub_.run_before_sync([&gate](const testkit::RecordedRequest& q) {
      if (q.path == "/api/sync/manifest") gate.wait();
    });
  };
  auto run_held = [&](const Device& d, Gate& gate) {
    return wait_until([&] { return gate.waiting() > 0 && invoke(d.page, "cloud_status")["syncing"] == true; },
                      std::chrono::minutes(3));
  };
  // The files the program has found damaged and still holds back.
  auto marked_files = [&](const Device& d) {
    std::set<std::string> out;
    for (const auto& n : invoke(d.page, "list_notices"))
      if (n.value("marked", false)) out.insert(fs::path(n.value("file", "")).lexically_relative(data(d)).generic_string());
    return out;
  };
  // What A sent of its settings since a point in the stub's requests: B sends its own (no user
  // name), each of its runs, whenever its timer says.
  auto profiles_sent_by_a = [&](std::size_t since) {
    std::vector<json> out;
    const auto all = stub_.requests();
    for (std::size_t i = since; i < all.size(); ++i)
      if (all[i].method == "PUT" && all[i].path == "/api/sync/profile") {
        const json body = all[i].json();
        if (!body.value("settings", json::object()).value("user_name", "").empty()) out.push_back(body);
      }
    return out;
  };

  // 1. A restarts with four files damaged and makes one change on each fallback (and one to its
  // settings, which read: it waits with the project list it goes with).
  Gate held;
  std::size_t restarted_at = 0;
  auto a2 = restart([&] {
    for (const fs::path& f : {data(*a) / "heartbeats.json", data(*a) / "projects.json",
                              data(*a) / "chats" / "c1.json", data(*a) / "code" / "sessions" / session_file})
      cut_in_half(f);
    hold_runs(held);
    restarted_at = stub_.requests().size();
  });
  ASSERT_TRUE(a2);
  ASSERT_TRUE(run_held(*a2, held));
  EXPECT_TRUE(listed_beats(*a2).empty()) << "the heartbeats run on their fallback";
  ASSERT_TRUE(add_heartbeat(a2->page, "Extra").contains("id"));
  invoke(a2->page, "set_settings", {{"patch", {{"user_name", "Bob"}}}});
  invoke(a2->page, "create_project", {{"name", "Kitchen"}, {"description", "pots"}, {"activate", false}});
  invoke(a2->page, "save_chat", {{"chat", {{"id", "c9"}, {"title", "new"}, {"turns", {t1}}}}});
  held.open();
  ASSERT_TRUE(settled(*a2));
  ASSERT_EQ(sync(*a2), "");
  // Nothing of A's goes up while its project list is on its fallback.
  const auto sent_on_fallback = profiles_sent_by_a(restarted_at);
  table["settings"]["cloud keeps all"] = sent_on_fallback.empty();
  table["projects"]["cloud keeps all"] = std::ranges::none_of(sent_on_fallback, [](const json& body) {
    bool garden = false;
    for (const auto& p : body.value("projects", json::array())) garden = garden || p.value("name", "") == "Garden";
    return !garden;
  });
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a2), "");
  std::set<std::string> beats_and_change = good_beats;
  beats_and_change.insert("Extra");
  table["heartbeats"]["cloud keeps all and the change"] = names_in(parsed(cloud_file("state", "heartbeats.json"))) == beats_and_change;
  table["heartbeats"]["B keeps all and the change"] = listed_beats(*b) == beats_and_change;
  table["heartbeats"]["A lists the good ones after its run"] = listed_beats(*a2) == beats_and_change;
  table["chat"]["cloud keeps all and the change"] =
      chat_turns(cloud_file("chats", "c1.json")) == good_turns && !cloud_file("chats", "c9.json").empty();
  table["chat"]["B keeps all and the change"] = chat_turns(read(data(*b) / "chats" / "c1.json")) == good_turns &&
                                                fs::exists(data(*b) / "chats" / "c9.json");
  table["chat"]["A lists the good ones after its run"] = chat_turns(read(data(*a2) / "chats" / "c1.json")) == good_turns;
  table["code_session"]["cloud keeps all"] = cloud_file("code", session_file) == good_session;
  table["code_session"]["B keeps all"] = read(data(*b) / "code" / "sessions" / session_file) == good_session;
  table["code_session"]["A lists the good ones after its run"] =
      read(data(*a2) / "code" / "sessions" / session_file) == good_session;
  // The user reads that the chat was restored and dismisses that notice: hiding it ends nothing
  // that a later damage needs.
  bool told_restored = false;
  for (const auto& n : invoke(a2->page, "list_notices"))
    if (n.value("restored", false) && fs::path(n.value("file", "")).filename() == "c1.json") {
      told_restored = true;
      invoke(a2->page, "dismiss_notice", {{"id", n["id"]}});
    }
  table["chat"]["A tells it was restored"] = told_restored;

  // 2. A restarts with its settings damaged, and again with the files reading (the fallback's own
  // writes): nothing of the fallbacks goes over the account's settings or project list, in either
  // run nor with a change made in each.
  // (B's runs sent B's own settings since: what stands is the account's, and stays.)
  const json account_profile = stub_.sync_store().profile;
  auto held_back_lines = [&] {
    const std::string log = read(data(*a) / "logs" / "velk.log");
    const std::string line = "[VELK][CLOUD] Einstellungen nicht hochgeladen: ";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  auto vault_damaged = restart([&] { cut_in_half(data(*a) / "vault.enc"); });
  ASSERT_TRUE(vault_damaged);
  ASSERT_TRUE(settled(*vault_damaged));
  invoke(vault_damaged->page, "set_settings", {{"patch", {{"user_name", "Carl"}}}});
  ASSERT_EQ(sync(*vault_damaged), "");
  const json profile_damaged = stub_.sync_store().profile;
  const std::size_t held_before = held_back_lines();
  auto a3 = restart([] {});
  ASSERT_TRUE(a3);
  ASSERT_TRUE(settled(*a3));
  invoke(a3->page, "set_settings", {{"patch", {{"user_name", "Dora"}}}});
  invoke(a3->page, "create_project", {{"name", "Attic"}, {"description", "boxes"}, {"activate", false}});
  ASSERT_EQ(sync(*a3), "");
  // The change's own upload, a moment later, holds back too (a line more in the log).
  EXPECT_TRUE(wait_until([&] { return held_back_lines() > held_before; }));
  const json profile_after = stub_.sync_store().profile;
  table["settings"]["cloud keeps all while damaged"] = profile_damaged["settings"] == account_profile["settings"];
  table["settings"]["cloud keeps all after the next restart"] = profile_after["settings"] == account_profile["settings"];
  table["projects"]["cloud keeps all after the next restart"] = profile_after["projects"] == account_profile["projects"];
  table["heartbeats"]["cloud keeps all after the next restart"] =
      has_all(names_in(parsed(cloud_file("state", "heartbeats.json"))), beats_and_change);

  // 3. The heartbeats and the chat damaged again at a restart, then removed by hand while the run
  // after connecting waits: they come back, and nothing goes anywhere.
  Gate held_again;
  auto a4 = restart([&] {
    cut_in_half(data(*a) / "heartbeats.json");
    cut_in_half(data(*a) / "chats" / "c1.json");
    hold_runs(held_again);
  });
  ASSERT_TRUE(a4);
  ASSERT_TRUE(run_held(*a4, held_again));
  // Removed by hand once the program has read them (the user saw the lists): a file removed
  // before the program ever read it is a deletion like any other. The chat is damaged with the
  // same bytes as the first time, whose notice the user dismissed once it was restored.
  (void)invoke(a4->page, "list_chats");
  (void)invoke(a4->page, "list_heartbeats");
  const std::set<std::string> marked_here = marked_files(*a4);
  fs::remove(data(*a4) / "heartbeats.json");
  fs::remove(data(*a4) / "chats" / "c1.json");
  held_again.open();
  ASSERT_TRUE(settled(*a4));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(sync(*a4), "");
    ASSERT_EQ(sync(*b), "");
  }
  table["heartbeats"]["removed by hand loses nothing"] =
      has_all(names_in(parsed(cloud_file("state", "heartbeats.json"))), beats_and_change) &&
      has_all(listed_beats(*b), beats_and_change) && has_all(listed_beats(*a4), beats_and_change);
  table["chat"]["marked again before it was removed"] = marked_here.contains("chats/c1.json");
  table["heartbeats"]["marked again before it was removed"] = marked_here.contains("heartbeats.json");
  table["chat"]["removed by hand loses nothing"] = chat_turns(cloud_file("chats", "c1.json")) == good_turns &&
                                                   chat_turns(read(data(*b) / "chats" / "c1.json")) == good_turns &&
                                                   chat_turns(read(data(*a4) / "chats" / "c1.json")) == good_turns;

  // 4. No kept copy of a damaged file is in the cloud.
  std::vector<std::string> kept_copies;
  for (const auto& [root, files] : stub_.sync_store().roots)
    for (const auto& [path, f] : files)
      if (path.find(".damaged") != std::string::npos || path.starts_with("damaged/")) kept_copies.push_back(root + ":" + path);
  table["code_session"]["no kept copy in the cloud"] = kept_copies.empty();
  table["heartbeats"]["no kept copy in the cloud"] = kept_copies.empty();

  std::map<std::string, std::map<std::string, bool>> all_hold;
  for (const auto& [store, steps] : table)
    for (const auto& [step, held_cell] : steps) all_hold[store][step] = true;
  std::string shown;
  for (const auto& [store, steps] : table)
    for (const auto& [step, cell] : steps) shown += store + " | " + step + " | " + (cell ? "yes" : "NO") + "\n";
  for (const auto& copy : kept_copies) shown += "in the cloud: " + copy + "\n";
  shown += "the account's settings before the last restart: " + account_profile.dump() + "\nafter: " + profile_after.dump() + "\n";
  EXPECT_EQ(table, all_hold) << shown;
}

// A restart with heartbeats.json, a chat and a code session damaged while the cloud does not
// answer: the user dismisses the notices, adds "Daily" again on the fallback list and removes the
// damaged chat and session by hand. Dismissing only hides the notices: once the cloud answers, the
// other computer and the cloud keep every heartbeat, the chat and the session, and the "Daily"
// made again is the one heartbeat.
TEST_F(SyncDamage, ADismissedNoticeStillHoldsTheFallbackBackAndAHeartbeatMadeAgainIsOne) {
  pid_t pid = -1;
  auto a = start_device("a", &pid, false,
                        [](const Page& page) { invoke(page, "set_settings", {{"patch", {{"language", "en"}}}}); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  auto b = english_device("b");
  ASSERT_TRUE(b);
  const json t1 = {{"id", "t1"}, {"status", "completed"}, {"answer", "first"}};
  ASSERT_TRUE(add_heartbeat(a->page, "Daily").contains("id"));
  ASSERT_TRUE(add_heartbeat(a->page, "Weekly", 60 * 24 * 7).contains("id"));
  invoke(a->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "kept"}, {"turns", {t1}}}}});
  const std::string session_file = new_session_file(a->page);
  ASSERT_FALSE(session_file.empty());
  // (Each root holds more than the damaged file: the cloud never lists the root empty.)
  invoke(a->page, "save_chat", {{"chat", {{"id", "c2"}, {"title", "other"}, {"turns", {t1}}}}});
  ASSERT_FALSE(new_session_file(a->page).empty());
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  const std::string good_session = cloud_file("code", session_file);
  ASSERT_FALSE(good_session.empty());

  auto names_in = [](const json& list) {
    std::multiset<std::string> out;
    if (list.is_array())
      for (const auto& h : list) out.insert(h.value("name", ""));
    return out;
  };
  const std::multiset<std::string> every = {"Daily", "Weekly"};
  ASSERT_EQ(names_in(invoke(b->page, "list_heartbeats")), every);

  // A restarts with both files damaged and the cloud refusing every sync request: its run after
  // connecting fails.
  ::kill(pid, SIGKILL);
  wait_exit(pid);
  cut_in_half(data(*a) / "heartbeats.json");
  cut_in_half(data(*a) / "chats" / "c1.json");
  cut_in_half(data(*a) / "code" / "sessions" / session_file);
  stub_.with_sync([](auto& s) { s.busy = 1'000'000; });
  auto sync_requests = [&] {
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
  std::set<std::string> dismissed;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& n : invoke(a2.page, "list_notices"))
      if (n.value("store", "") == "heartbeats" || n.value("store", "") == "chat" || n.value("store", "") == "code_session") {
        invoke(a2.page, "dismiss_notice", {{"id", n["id"]}});
        dismissed.insert(n.value("store", ""));
      }
    return dismissed.size() == 3;
  }, std::chrono::minutes(2)));
  EXPECT_TRUE(invoke(a2.page, "list_notices").empty());
  ASSERT_TRUE(add_heartbeat(a2.page, "Daily").contains("id"));
  fs::remove(data(a2) / "chats" / "c1.json");
  fs::remove(data(a2) / "code" / "sessions" / session_file);
  // The cloud answers again.
  stub_.with_sync([](auto& s) { s.busy = 0; });
  ASSERT_EQ(sync(a2), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(a2), "");

  EXPECT_EQ(names_in(parsed(cloud_file("state", "heartbeats.json"))), every) << cloud_file("state", "heartbeats.json");
  EXPECT_EQ(names_in(invoke(b->page, "list_heartbeats")), every);
  EXPECT_EQ(names_in(invoke(a2.page, "list_heartbeats")), every);
  EXPECT_EQ(turn_ids(parsed(cloud_file("chats", "c1.json"))), std::vector<std::string>{"t1"});
  EXPECT_EQ(turn_ids(parsed(read(data(*b) / "chats" / "c1.json"))), std::vector<std::string>{"t1"});
  EXPECT_EQ(turn_ids(parsed(read(data(a2) / "chats" / "c1.json"))), std::vector<std::string>{"t1"});
  EXPECT_EQ(cloud_file("code", session_file), good_session);
  EXPECT_EQ(read(data(*b) / "code" / "sessions" / session_file), good_session);
  EXPECT_EQ(read(data(a2) / "code" / "sessions" / session_file), good_session);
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
