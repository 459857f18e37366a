// Files of the data folder that do not read, in the running program: each store that falls back
// keeps the file's bytes and the window is told what could not be read and where the copy is, in
// the user's language, until the user dismisses it (also across a restart, for a window opened
// later); the copy holds the file as it was, whatever the program wrote since.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class DamagedStoresProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home("velk-damaged")); }

  fs::path data() const { return home_ / ".velk"; }

  std::optional<Page> start(pid_t& pid, const std::vector<std::string>& extra = {}) {
    std::size_t printed = read(stdout_path()).size();
    auto env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    pid = spawn({VELK_BINARY, "--headless"}, env, stdout_path());
    return page_address(printed);
  }
  int quit(const Page& page, pid_t pid) {
    testing::post(page, "/quit", nullptr);
    return wait_exit(pid);
  }
  static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  // The notices the window reads, by what the file held.
  static std::map<std::string, json> notices(const Page& page) {
    std::map<std::string, json> out;
    for (const auto& n : invoke(page, "list_notices")) out[n["store"]] = n;
    return out;
  }

  // One run that leaves a store of each kind on disk, as a user's day would.
  void fill_stores() {
    pid_t pid = -1;
    auto page = start(pid);
    ASSERT_TRUE(page) << read(stdout_path());
    invoke(*page, "set_settings", {{"patch", {{"user_name", "Ada"}, {"notifications", false}}}});
    invoke(*page, "save_chat", {{"chat", {{"id", "c-good"}, {"title", "Kept"}, {"updated", 2}, {"turns", json::array()}}}});
    invoke(*page, "save_chat",
           {{"chat",
             {{"id", "c-trip"},
              {"title", "Trip to Lisbon"},
              {"updated", 1},
              {"turns", {{{"prompt", "Find three flights to Lisbon next month"}, {"answer", "TP1350 at 07:05, ..."}}}}}}});
    invoke(*page, "create_project", {{"name", "Garden"}, {"description", "Beds and seeds"}, {"activate", false}});
    invoke(*page, "save_heartbeat",
           {{"heartbeat", {{"name", "Morning digest"}, {"prompt", "Summarise the news."}, {"enabled", false},
                           {"schedule", {{"kind", "interval"}, {"minutes", 120}}}}}});
    json session = invoke(*page, "code_call", {{"method", "new_session"}, {"params", {{"folder", "demo"}}}});
    session_id_ = session["id"];
    ASSERT_EQ(quit(*page, pid), 0);
  }

  std::string session_id_;
};

TEST_F(DamagedStoresProcess, EveryDamagedStoreIsToldInTheUsersLanguageWithItsCopyUntilDismissed) {
  ASSERT_NO_FATAL_FAILURE(fill_stores());
  // What a crash, a full disk or a bad copy leaves: a vault.enc that is not text, a chat and a
  // code session cut off, a project list and a heartbeat list that do not parse.
  static constexpr char kPicture[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR binary";
  const std::string vault_bytes(kPicture, sizeof kPicture - 1);
  const std::string chat_bytes = read(data() / "chats" / "c-trip.json").substr(0, 60);
  const std::string projects_bytes = read(data() / "projects.json").substr(0, 50);
  const std::string heartbeats_bytes = read(data() / "heartbeats.json").substr(0, 40);
  const fs::path session_file = data() / "code" / "sessions" / (session_id_ + ".json");
  const std::string session_bytes = read(session_file).substr(0, 70);
  ASSERT_FALSE(chat_bytes.empty());
  put(data() / "vault.enc", vault_bytes);
  put(data() / "chats" / "c-trip.json", chat_bytes);
  put(data() / "projects.json", projects_bytes);
  put(data() / "heartbeats.json", heartbeats_bytes);
  put(session_file, session_bytes);

  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read(stdout_path());
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));
  // The settings are at their defaults; the language the user picks now words the notices.
  EXPECT_EQ(invoke(*page, "get_settings")["user_name"], "");
  invoke(*page, "set_settings", {{"patch", {{"language", "en"}, {"notifications", false}}}});
  // The window lists its chats as it opens: the chat that does not read is left out, and told.
  json chats = invoke(*page, "list_chats");
  ASSERT_EQ(chats.size(), 1u) << chats.dump();
  EXPECT_EQ(chats[0]["id"], "c-good");

  struct Expect {
    std::string store;
    fs::path file;
    std::string bytes;
    std::string en, de;  // the beginning of the notice in each language
  } expect[] = {
      {"settings", data() / "vault.enc", vault_bytes, "The settings could not be read (vault.enc). VELK started with its default settings.",
       "Die Einstellungen konnten nicht gelesen werden (vault.enc). VELK hat mit den Standardeinstellungen begonnen."},
      {"chat", data() / "chats" / "c-trip.json", chat_bytes, "A chat could not be read and is missing from the list (c-trip.json).",
       "Ein Chat konnte nicht gelesen werden und fehlt in der Liste (c-trip.json)."},
      {"projects", data() / "projects.json", projects_bytes, "The project list could not be read (projects.json); only the project “General” is left.",
       "Die Projektliste konnte nicht gelesen werden (projects.json); nur das Projekt „General“ ist geblieben."},
      {"heartbeats", data() / "heartbeats.json", heartbeats_bytes, "The heartbeat list could not be read (heartbeats.json); the heartbeats in it are not scheduled.",
       "Die Heartbeat-Liste konnte nicht gelesen werden (heartbeats.json); die Heartbeats darin sind nicht eingeplant."},
      {"code_session", session_file, session_bytes,
       "A code session could not be read and is missing from the list (" + session_id_ + ".json).",
       "Eine Code-Sitzung konnte nicht gelesen werden und fehlt in der Liste (" + session_id_ + ".json)."},
  };
  std::map<std::string, json> told;
  ASSERT_TRUE(testing::wait_until([&] { return (told = notices(*page)).size() >= std::size(expect); }))
      << json(told).dump(1);
  EXPECT_EQ(told.size(), std::size(expect)) << json(told).dump(1);
  for (const auto& e : expect) {
    SCOPED_TRACE(e.store);
    ASSERT_TRUE(told.contains(e.store));
    const json& n = told[e.store];
    EXPECT_EQ(n["file"], e.file.string());
    const std::string copy = n["copy"];
    ASSERT_FALSE(copy.empty());
    // The copy is where the notice says, and holds the file as it was.
    EXPECT_EQ(n["text"], e.en + " A copy of the file is kept at " + copy + ".");
    EXPECT_EQ(read(copy), e.bytes);
  }
  // The copies stay out of the folders the sync carries (the chats') and out of the listings.
  EXPECT_EQ(told["chat"]["copy"], (data() / "damaged" / "chats" / "c-trip.json").string());
  EXPECT_EQ(told["settings"]["copy"], (data() / "vault.enc.unreadable").string());
  json sessions = invoke(*page, "code_call", {{"method", "sessions"}, {"params", json::object()}});
  EXPECT_TRUE(sessions.empty()) << sessions.dump();

  // In German, as the user switches.
  invoke(*page, "set_settings", {{"patch", {{"language", "de"}}}});
  told = notices(*page);
  for (const auto& e : expect) {
    SCOPED_TRACE(e.store);
    EXPECT_EQ(told[e.store]["text"], e.de + " Eine Kopie der Datei liegt unter " + told[e.store]["copy"].get<std::string>() + ".");
  }

  // A chat found damaged while the window is open reaches it at once.
  put(data() / "chats" / "c-late.json", R"({"id":"c-late","title":"Half)");
  invoke(*page, "list_chats");
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(R"("event":"notice-event")"); }, 20s)) << events.received();
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*page, "list_notices").size() == std::size(expect) + 1; }));

  // Dismissed notices stay away; the rest wait for a window opened after a restart.
  invoke(*page, "dismiss_notice", {{"id", told["chat"]["id"]}});
  invoke(*page, "dismiss_notice", {{"id", "no-such-notice"}});
  json left = invoke(*page, "list_notices");
  EXPECT_EQ(left.size(), std::size(expect)) << left.dump(1);
  for (const auto& n : left) EXPECT_NE(n["id"], told["chat"]["id"]);
  ASSERT_EQ(quit(*page, pid), 0);

  page = start(pid);
  ASSERT_TRUE(page) << read(stdout_path());
  // The damaged chats and heartbeat list are read again at this start: told once all the same.
  invoke(*page, "list_chats");
  json again;
  std::vector<std::string> files;
  const std::vector<std::string> want = [&] {
    std::vector<std::string> w = {(data() / "chats" / "c-late.json").string(), (data() / "heartbeats.json").string(),
                                  (data() / "projects.json").string(), session_file.string(), (data() / "vault.enc").string()};
    std::sort(w.begin(), w.end());
    return w;
  }();
  ASSERT_TRUE(testing::wait_until([&] {
    again = invoke(*page, "list_notices");
    files.clear();
    for (const auto& n : again) files.push_back(n["file"]);
    std::sort(files.begin(), files.end());
    return files == want;
  })) << again.dump(1);
  // Still in the language the user chose, and every copy as it was.
  for (const auto& n : again) {
    if (n["store"] == "chat") {
      EXPECT_EQ(n["text"].get<std::string>().rfind("Ein Chat konnte nicht gelesen werden und fehlt in der Liste (c-late.json).", 0), 0u) << n.dump();
    } else {
      EXPECT_EQ(n["text"], told[n["store"]]["text"]) << n.dump();
    }
  }
  EXPECT_EQ(read(data() / "vault.enc.unreadable"), vault_bytes);
  EXPECT_EQ(read(data() / "damaged" / "chats" / "c-trip.json"), chat_bytes);
  EXPECT_EQ(read(data() / "heartbeats.json.damaged"), heartbeats_bytes);
  EXPECT_FALSE(fs::exists(data() / "heartbeats.json.damaged.1"));
  ASSERT_EQ(quit(*page, pid), 0);
}

TEST_F(DamagedStoresProcess, SettingsFromAnotherComputerAreToldWithBothCopies) {
  ASSERT_NO_FATAL_FAILURE(fill_stores());
  const std::string key_bytes = read(data() / "vault.key");
  const std::string vault_bytes = read(data() / "vault.enc");
  // The data folder on another computer: this user's data protection there has another key.
  pid_t pid = -1;
  auto page = start(pid, {"XDG_CONFIG_HOME=" + (home_ / "other-computer").string()});
  ASSERT_TRUE(page) << read(stdout_path());
  EXPECT_EQ(invoke(*page, "get_settings")["user_name"], "");
  invoke(*page, "set_settings", {{"patch", {{"language", "de"}}}});
  auto told = notices(*page);
  ASSERT_TRUE(told.contains("settings_key")) << json(told).dump(1);
  ASSERT_TRUE(told.contains("settings")) << json(told).dump(1);
  EXPECT_EQ(told["settings_key"]["text"],
            "Der Schlüssel, der die Einstellungen schützt, ließ sich nicht öffnen (vault.key): Der Datenordner stammt "
            "wohl von einem anderen Computer oder Benutzerkonto. VELK hat mit den Standardeinstellungen begonnen; "
            "API-Schlüssel und Passwörter müssen neu eingegeben werden. Eine Kopie der Datei liegt unter " +
                (data() / "vault.key.unreadable").string() + ".");
  EXPECT_EQ(told["settings"]["copy"], (data() / "vault.enc.unreadable").string());
  EXPECT_EQ(told["settings"]["error"], "Authentication failed (wrong key or tampered vault)");
  // Poolnet's key, sealed with the vault's key, is set aside and a new one made: the window says so.
  const std::string mesh_bytes_kept = read(data() / "mesh.key.unreadable");
  ASSERT_TRUE(told.contains("mesh_key")) << json(told).dump(1);
  EXPECT_EQ(told["mesh_key"]["copy"], (data() / "mesh.key.unreadable").string());
  invoke(*page, "set_settings", {{"patch", {{"language", "en"}}}});
  EXPECT_EQ(notices(*page)["mesh_key"]["text"],
            "This computer's Poolnet key could not be read (mesh.key); a new one was made, and Poolnet now knows this "
            "computer as a new node. A copy of the file is kept at " +
                (data() / "mesh.key.unreadable").string() + ".");
  EXPECT_FALSE(mesh_bytes_kept.empty());
  ASSERT_EQ(quit(*page, pid), 0);
  // The copies are the files as they were, though the new key and settings are saved since.
  EXPECT_EQ(read(data() / "vault.key.unreadable"), key_bytes);
  EXPECT_EQ(read(data() / "vault.enc.unreadable"), vault_bytes);
  EXPECT_NE(read(data() / "vault.key"), key_bytes);
}

// Signed out, nothing changes the heartbeat list and no sync reads it: cut short behind the
// program's back while it runs, it is told all the same, with its bytes kept, and the heartbeats
// the program runs on stay listed.
TEST_F(DamagedStoresProcess, AHeartbeatListDamagedWhileTheProgramRunsIsToldWithoutAChange) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read(stdout_path());
  ASSERT_EQ(invoke(*page, "cloud_status").value("logged_in", true), false);
  invoke(*page, "save_heartbeat",
         {{"heartbeat", {{"name", "Morning digest"}, {"prompt", "Summarise the news."}, {"enabled", false},
                         {"schedule", {{"kind", "interval"}, {"minutes", 120}}}}}});
  ASSERT_EQ(invoke(*page, "list_heartbeats").size(), 1u);
  EXPECT_FALSE(notices(*page).contains("heartbeats"));

  const std::string cut = read(data() / "heartbeats.json").substr(0, 40);
  put(data() / "heartbeats.json", cut);
  std::map<std::string, json> told;
  ASSERT_TRUE(testing::wait_until([&] {
    told = notices(*page);
    return told.contains("heartbeats");
  }, std::chrono::minutes(2))) << json(told).dump(1);
  EXPECT_EQ(told["heartbeats"].value("file", ""), (data() / "heartbeats.json").string());
  EXPECT_EQ(read(told["heartbeats"].value("copy", "")), cut);
  EXPECT_EQ(invoke(*page, "list_heartbeats").size(), 1u);
  ASSERT_EQ(quit(*page, pid), 0);
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

// Damage the program finds as it starts is told then, while it runs, not at a later step: an
// emptied cloud.json (which signs the user out) and a list of trusted folders that does not read
// (before any code turn) reach the window's notices and its event stream.
TEST_F(DamagedStoresProcess, AnEmptiedCloudFileAndTheTrustedFoldersAreToldAsTheProgramStarts) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read(stdout_path());
  ASSERT_EQ(quit(*page, pid), 0);
  ASSERT_TRUE(fs::exists(data() / "cloud.json"));
  put(data() / "cloud.json", "");
  fs::create_directories(data() / "code");
  put(data() / "code" / "trusted.json", "[\"/home/ada/work\", {\"root\": 7}");

  page = start(pid);
  ASSERT_TRUE(page) << read(stdout_path());
  std::map<std::string, json> told;
  ASSERT_TRUE(testing::wait_until([&] {
    told = notices(*page);
    return told.contains("cloud_link") && told.contains("trusted_folders");
  })) << json(told).dump(1);
  EXPECT_EQ(told["cloud_link"].value("file", ""), (data() / "cloud.json").string());
  EXPECT_EQ(told["trusted_folders"].value("file", ""), (data() / "code" / "trusted.json").string());
  EXPECT_EQ(read(told["trusted_folders"].value("copy", "")), "[\"/home/ada/work\", {\"root\": 7}");
  ASSERT_EQ(quit(*page, pid), 0);
}

}  // namespace
}  // namespace velk::app
