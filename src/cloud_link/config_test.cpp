/*
 * Tests the configuration file, the address rules, the throttle clock and the status record. The
 * file tests work on real files in a temporary folder: the fixture plants raw text or reads it
 * back around load_config and save_config, so both the record in memory and the bytes on disk are
 * checked. The remaining tests call the functions directly, mostly with small tables of cases. Log
 * lines are compared in full, so a changed message text fails here too.
 */
#include "cloud_link/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "cloud_link/test_support.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

using util::testing::ScopedEnv;
namespace fs = std::filesystem;

// write() and stored() name the "data" folder themselves, and it has to be the folder that file()
// points to. GoogleTest builds a new fixture for each test, so no file carries over from one test
// to another.
class CloudConfigFile : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  // Builds a new ConfigFile on each call, so a test that changes its copy, such as the user id,
  // leaves later calls unaffected.
  ConfigFile file() const { return testing::config_in(tmp.path()); }
  void write(const std::string& text) {
    std::filesystem::create_directories(tmp.path() / "data");
    // Binary mode keeps the bytes exactly as given, including those that are not UTF-8. The
    // temporary stream closes at the end of the statement, so the file is complete before a test
    // loads it.
    std::ofstream(tmp.path() / "data" / kConfigFile, std::ios::binary) << text;
  }
  std::string stored() const {
    std::ifstream in(tmp.path() / "data" / kConfigFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(CloudConfigFile, TokenIsStoredOnlySealedAndComesBack) {
  CloudConfig c = default_config();
  c.token = "tok-secret-42";
  c.email = "ada@example.org";
  c.enabled = true;
  c.device = "dev-1";
  c.epoch = 7;
  save_config(file(), c);
  const std::string text = stored();
  // Searches the whole text, so the plain token may not turn up under any key.
  EXPECT_EQ(text.find("tok-secret-42"), std::string::npos) << text;
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["token"], "");
  EXPECT_FALSE(json["token_sealed"].get<std::string>().empty());

  CloudConfig back = load_config(file());
  EXPECT_EQ(back.token, "tok-secret-42");
  EXPECT_EQ(back.email, "ada@example.org");
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.device, "dev-1");
  EXPECT_EQ(back.epoch, 7u);
}

TEST_F(CloudConfigFile, PlainTokenOfAnOlderFileIsSealedAtOnce) {
  write(R"({"token": "old-plain", "device": "dev-2", "enabled": true})");
  CloudConfig c = load_config(file());
  EXPECT_EQ(c.token, "old-plain");
  // Nothing was saved explicitly: load_config itself has rewritten the file. The second load below
  // can then get the token only from its sealed form.
  EXPECT_EQ(stored().find("old-plain"), std::string::npos);
  EXPECT_EQ(load_config(file()).token, "old-plain");
}

TEST_F(CloudConfigFile, SealedTokenOfAnotherUserIsDropped) {
  CloudConfig c = default_config();
  c.token = "tok";
  c.device = "d";
  ConfigFile other = file();
  // Sealing for one user and loading as another makes the unsealing fail.
  other.protection.user_id = "2000";
  save_config(other, c);
  CloudConfig back = load_config(file());
  // Only the login is lost; the device id from the same file stays.
  EXPECT_EQ(back.token, "");
  EXPECT_EQ(back.token_sealed, "");
  EXPECT_EQ(back.device, "d");
}

// A file that does not read is kept before the next save writes the defaults over it.
TEST_F(CloudConfigFile, AFileThatDoesNotReadIsKeptBeforeTheNextSave) {
  const fs::path copy = tmp.path() / "data" / (std::string(kConfigFile) + ".damaged");
  // The two texts reach the same branch by different ways: the first is valid text cut off inside
  // a string, the second is not UTF-8 and so never gets to the parser.
  for (const std::string& broken : {std::string("{\"server\": \"https://c.example/\", \"tok"), std::string("\xff\xfe{}")}) {
    // Without this, the copy from the round before could pass for the new one.
    std::filesystem::remove(copy);
    write(broken);
    CloudConfig c = load_config(file());
    // This overwrites the broken file with the defaults, so from here on its bytes exist only in
    // the copy.
    save_config(file(), c);
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  }
  // A file that reads, and an empty one, leave no copy.
  std::filesystem::remove(copy);
  write("");
  // The inner load meets the empty file, the load after it the readable one just saved; neither
  // may leave a copy.
  save_config(file(), load_config(file()));
  load_config(file());
  EXPECT_FALSE(std::filesystem::exists(copy));
}

// A file that is no object falls back whole; a member of the wrong type takes its default alone,
// and one log line names every such member.
TEST_F(CloudConfigFile, BrokenOrMistypedFilesFallBackWithoutLosingTheRest) {
  // The shape of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string broken = "[VELK][CLOUD] cloud.json ist kein gültiges Objekt: Standardwerte\n";
  const std::string replaced = "[VELK][CLOUD] cloud.json: ungültige Werte durch Standardwerte ersetzt: ";
  struct Case {
    const char* text;
    const char* server;
    bool enabled;
    bool sync_home;
    std::uint64_t epoch;
    bool keeps_device;
    std::string log;
  };
  // sync_home is true in the rows that give no object, because the defaults apply whole, and false
  // in the others, because none of them has that member.
  const Case cases[] = {
      {"", "", false, true, 0, false, broken},            // empty file
      {"[1,2]", "", false, true, 0, false, broken},       // not an object
      {"{not json", "", false, true, 0, false, broken},   // broken
      {"\xff\xfe{}", "", false, true, 0, false, ""},      // not UTF-8: unreadable (kept and told, below)
      {R"({"server": 5, "enabled": true, "device": "keep-me", "epoch": 3})", "", true, false, 3, true,
       replaced + "server\n"},
      {R"({"server": "https://c.example/", "enabled": "yes", "device": "keep-me", "epoch": -1})",
       "https://c.example/", false, false, 0, true, replaced + "enabled, epoch\n"},
      {R"({"server": "https://c.example/", "enabled": true, "device": "keep-me", "epoch": 2})",
       "https://c.example/", true, false, 2, true, ""},
  };
  for (const auto& k : cases) {
    write(k.text);
    ::testing::internal::CaptureStderr();
    CloudConfig c = load_config(file());
    // An exact comparison: a row with an empty log also demands that nothing is written to
    // standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.log) << k.text;
    EXPECT_EQ(c.server, k.server) << k.text;
    EXPECT_EQ(c.enabled, k.enabled) << k.text;
    EXPECT_EQ(c.sync_home, k.sync_home) << k.text;
    EXPECT_EQ(c.epoch, k.epoch) << k.text;
    if (k.keeps_device) {
      EXPECT_EQ(c.device, "keep-me") << k.text;
    } else {
      // A newly made id is random, so only its form can be checked.
      EXPECT_TRUE(std::regex_match(c.device, uuid)) << c.device;
    }
  }

  // The login outlives a mistyped member.
  CloudConfig signed_in = default_config();
  signed_in.token = "tok-kept";
  signed_in.device = "dev-kept";
  save_config(file(), signed_in);
  // Starts from a file that save_config wrote, because the sealed token has to be a real one for
  // the login to come back.
  auto damaged = nlohmann::json::parse(stored());
  damaged["sync_home"] = "sometimes";
  write(damaged.dump());
  ::testing::internal::CaptureStderr();
  CloudConfig back = load_config(file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), replaced + "sync_home\n");
  EXPECT_EQ(back.token, "tok-kept");
  EXPECT_EQ(back.device, "dev-kept");
  // False is the fallback for a mistyped member; default_config would have given true.
  EXPECT_FALSE(back.sync_home);
}

TEST(CloudAddresses, WebsocketAddressFollowsTheScheme) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://velk.app", "wss://velk.app/api/pc/ws"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/pc/ws"},
      {"https://velk.app///", "wss://velk.app/api/pc/ws"},
      {"HTTPS://velk.app", "HTTPS://velk.app/api/pc/ws"},  // only the exact lower-case scheme is rewritten
  };
  for (const auto& k : cases) EXPECT_EQ(ws_url(k.base, "/api/pc/ws"), k.want) << k.base;
}

TEST(CloudAddresses, EnvironmentWinsOverTheConfiguredServer) {
  CloudConfig c = default_config();
  {
    // An empty value counts as not set, which keeps a VELK_CLOUD_URL of the machine running the
    // test out of the result.
    ScopedEnv unset("VELK_CLOUD_URL", "");
    EXPECT_EQ(cloud_url(c), kDefaultCloud);
    c.server = "https://own.example//";
    EXPECT_EQ(cloud_url(c), "https://own.example");
  }
  ScopedEnv set("VELK_CLOUD_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(cloud_url(c), "http://127.0.0.1:9");
  // The status shows the address really in use, not the configured server.
  EXPECT_EQ(initial_status(c).server, "http://127.0.0.1:9");
}

TEST(CloudAddresses, TokenTravelsOnlyEncryptedOrToThisComputer) {
  struct Case {
    const char* base;
    bool secure;
  };
  const Case cases[] = {
      {"https://velk.app", true},         {"http://127.0.0.1:4000", true}, {"http://localhost:4000", true},
      {"http://velk.app", false},         {"http://10.0.0.5", false},      {"ftp://velk.app", false},
      {"http://127.0.0.1.evil.example", false},
  };
  for (const auto& k : cases) EXPECT_EQ(secure_base(k.base), k.secure) << k.base;
}

TEST(CloudThrottle, OnlyOneCallerPassesPerPeriod) {
  // Starting from 0, the call at 1000 passes. At 1059 only 59 seconds are over, and the refusal
  // must leave the clock at 1000, or the call at 1060 would fail as well.
  std::atomic<std::int64_t> clock{0};
  EXPECT_TRUE(throttle_elapsed(clock, 60, 1000));
  EXPECT_FALSE(throttle_elapsed(clock, 60, 1059));
  EXPECT_TRUE(throttle_elapsed(clock, 60, 1060));
  EXPECT_EQ(clock.load(), 1060);
}

TEST(CloudStatusRecord, KeysInFieldOrderAndNullsForAbsentValues) {
  CloudStatus s;
  s.login_code = "WXYZ";
  auto o = status_record(s);
  std::vector<std::string> keys;
  // An ordered_json walks its keys in the order they were added; a plain json would sort them and
  // fail the comparison.
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "server",          "logged_in",         "email",         "plan",           "enabled",
      "sync_home",       "connected",         "leader",        "syncing",        "sync_progress",
      "last_sync",       "last_error",        "waiting_for_cloud", "telegram_linked", "telegram_available",
      "whatsapp_available", "whatsapp_linked", "phones",       "no_cloud",       "login_code",
      "update_required"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(o["sync_progress"].is_null());
  EXPECT_EQ(o["login_code"], "WXYZ");
  EXPECT_EQ(o["plan"], "free");
}

TEST(CloudKeys, OwnKeysIgnoreWhiteSpaceAndTheImageService) {
  settings::ApiKeys k;
  EXPECT_FALSE(has_own_keys(k));
  k.higgsfield = "hf-key";
  // White space alone is no key, while " m-key " below still has content after trimming.
  k.openai = "  \t";
  EXPECT_FALSE(has_own_keys(k));
  k.mistral = " m-key ";
  EXPECT_TRUE(has_own_keys(k));
}

}  // namespace
}  // namespace velk::cloud_link
