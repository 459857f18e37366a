/*
 * Drives cloud settings messages through reading, merging and saving against a real vault in a
 * temporary folder. The fixture's store() opens a new vault with a known record, apply() sends one
 * message through it and gives back what the vault then holds, and an event sink notes what was
 * announced. Clock and style lookup are replaced in apply(), so the expected stamps and styles are
 * fixed. The cases cover autonomy times, the guard, patch merging, events, a failed save and
 * malformed messages.
 */
#include "vault/cloud_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "events/events.hpp"
#include "settings/settings.hpp"
#include "util/test_failing_writes.hpp"
#include "util/test_tempdir.hpp"

namespace velk::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CloudSettingsTest : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  // Serves as the clock of both the vault and the message options, so a stamp taken from either is
  // this exact number.
  std::int64_t now = 1'800'000'000'000;
  std::vector<std::string> events_seen;
  std::mutex events_mutex;
  // Empty until store() runs, so a test calls store() before apply().
  std::optional<vault::Vault> v;

  int runs = 0;

  void SetUp() override {
    // Each event becomes its name, a space and its JSON payload, for example "settings-changed
    // null".
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(events_mutex);
      events_seen.push_back(name + " " + payload.dump());
    });
  }
  // The sink holds `this`, so it must be gone before the fixture is destroyed.
  void TearDown() override { events::clear_sink(); }

  // A fresh vault per case, so the vault's own autonomy stamp of a local change stays out.
  void store(bool phone_confirm, std::int64_t autonomy_at = 1'000) {
    vault::OpenOptions o;
    // The counter gives each call its own folder (data1, data2 and so on), while the key folder
    // stays the same.
    o.data_dir = tmp.path() / ("data" + std::to_string(++runs));
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "m";
    o.now_ms = [this] { return now; };
    v.emplace(vault::Vault::open(o));
    AppSettings s = default_record();
    s.phone_confirm = phone_confirm;
    s.autonomy = "balanced";
    s.autonomy_at = autonomy_at;
    s.api_keys.openai = "sk-stored-openai";
    s.max_steps = 200;
    ASSERT_TRUE(v->write(s));
    // Drops what was recorded while the record was set up, so a test sees the events of its own
    // message only.
    events_seen.clear();
  }

  // Returns what the vault reads back rather than the returned record, so the checks cover what
  // was stored. `guarded` is left empty, so the record's phone_confirm decides.
  AppSettings apply(const json& message) {
    auto msg = read_cloud_settings(message);
    EXPECT_TRUE(msg) << (msg ? "" : msg.error());
    CloudSettingsOptions o;
    o.now_ms = [this] { return now; };
    o.style_exists = [](std::string_view id) { return id == "short" || id == "mine"; };
    auto stored = apply_cloud_settings(*v, *msg, o);
    EXPECT_TRUE(stored) << stored.error();
    return v->read();
  }
};

// Each row sends one message to a record holding "balanced" at 5000. A time of 4999 is refused and
// 5009 is kept as sent; a refused change must leave the word and its time both as they were.
TEST_F(CloudSettingsTest, AutonomyTimeCheckAndGuard) {
  struct Case {
    const char* name;
    bool phone_confirm;
    json message;
    std::string autonomy;
    std::int64_t autonomy_at;
  };
  const std::int64_t stored_at = 5'000;
  for (const auto& c : std::vector<Case>{
           // The vault stamps a change whose time is not later than the stored one with its clock.
           {"same millisecond wins", false, {{"autonomy", "free"}, {"autonomy_at", stored_at}}, "free", 1'800'000'000'000},
           {"one millisecond older loses", false, {{"autonomy", "free"}, {"autonomy_at", stored_at - 1}}, "balanced", stored_at},
           {"later wins", false, {{"autonomy", "careful"}, {"autonomy_at", stored_at + 9}}, "careful", stored_at + 9},
           {"no time: stamped now", false, {{"autonomy", "free"}}, "free", 1'800'000'000'000},
           {"unknown word dropped", false, {{"autonomy", "Free"}}, "balanced", stored_at},
           {"guarded dropped", true, {{"autonomy", "free"}}, "balanced", stored_at},
       }) {
    SCOPED_TRACE(c.name);
    store(c.phone_confirm, stored_at);
    AppSettings s = apply(c.message);
    EXPECT_EQ(s.autonomy, c.autonomy);
    EXPECT_EQ(s.autonomy_at, c.autonomy_at);
  }
}

// Sends several messages to the same vault, so members missing from a later one must keep what an
// earlier one stored.
TEST_F(CloudSettingsTest, SingleSettings) {
  store(false);
  AppSettings s = apply({{"review_count", 7}, {"preferred_model", "mesh:qwen"}, {"chat_effort", "xhigh"},
                         {"answer_style", "mine"}, {"auto_install", false}, {"zorv_visible", true}});
  EXPECT_EQ(s.review_count, 3u);
  EXPECT_EQ(s.chat_model, "3:mesh:qwen");
  EXPECT_EQ(s.preferred_model, "");
  EXPECT_EQ(s.chat_effort, "xhigh");
  EXPECT_FALSE(s.auto_install);
  EXPECT_TRUE(s.zorv_visible);

  // The limit on review_count works upwards only, so 0 is stored as 0. "High" differs from a known
  // effort by case alone, and "gone" is not a style the replaced lookup knows.
  s = apply({{"review_count", 0}, {"preferred_model", "auto"}, {"chat_effort", "High"}, {"answer_style", "gone"}});
  EXPECT_EQ(s.review_count, 0u);
  EXPECT_EQ(s.preferred_model, "auto");
  EXPECT_EQ(s.chat_model, "");
  EXPECT_EQ(s.chat_effort, "xhigh");  // "High" dropped
  EXPECT_EQ(s.answer_style, "normal");  // "mine" is gone from disk: the normalisation resets it

  // The model name alone decides the prefix of chat_model: the two names here with "2:" contrast
  // with "openai/gpt", which gets "3:".
  s = apply({{"preferred_model", " meta/llama:free "}});
  EXPECT_EQ(s.chat_model, "2:meta/llama:free");
  EXPECT_EQ(s.preferred_model, "meta/llama:free");  // trimmed by the normalisation
  s = apply({{"preferred_model", "gemini:flash"}});
  EXPECT_EQ(s.chat_model, "2:gemini:flash");
  s = apply({{"preferred_model", "openai/gpt"}});
  EXPECT_EQ(s.chat_model, "3:openai/gpt");
}

// Mixes guarded and free changes in one message. The guarded ones are skipped one by one, so
// max_steps still goes from 200 to 40.
TEST_F(CloudSettingsTest, GuardedMessageChangesOnlyUnguardedPatchKeys) {
  store(true);
  const AppSettings before = v->read();
  AppSettings s = apply({{"autonomy", "free"},
                         {"api_keys", {{"openai", "sk-new"}}},
                         {"patch", {{"paid_enabled", true}, {"max_steps", 40}, {"free_external_actions", true}}}});
  AppSettings want = before;
  want.max_steps = 40;
  // Comparing whole records also catches a change to a field the message never named.
  EXPECT_EQ(s, want);
}

TEST_F(CloudSettingsTest, PatchRules) {
  struct Case {
    const char* name;
    json message;
    // Gets the record from before and after the message, so a row can demand that all else stayed
    // equal.
    std::function<void(const AppSettings& before, const AppSettings& after)> check;
  };
  for (const auto& c : std::vector<Case>{
           {"keys outside the synchronised table change nothing",
            {{"patch", {{"phone_confirm", true}, {"hotkeys", {{"a", "b"}}}, {"autonomy_at", 1}}}},
            [](const AppSettings& b, const AppSettings& a) { EXPECT_EQ(a, b); }},
           {"a wrong type drops the whole patch, single settings stay",
            {{"patch", {{"max_steps", "ten"}, {"language", "de"}}}, {"auto_install", false}},
            [](const AppSettings& b, const AppSettings& a) {
              // "language" is a valid change, yet it is lost along with the bad max_steps because
              // the patch is read back as one record.
              AppSettings want = b;
              want.auto_install = false;
              EXPECT_EQ(a, want);
            }},
           {"older autonomy skipped, other keys taken",
            {{"patch", {{"autonomy", "free"}, {"language", "es"}}}, {"patch_at", 999}},
            [](const AppSettings&, const AppSettings& a) {
              // The patch time 999 is below the 1000 that store() sets by default.
              EXPECT_EQ(a.autonomy, "balanced");
              EXPECT_EQ(a.language, "es");
            }},
           {"newer autonomy taken with patch_at",
            {{"patch", {{"autonomy", "free"}}}, {"patch_at", 1'001}},
            [](const AppSettings&, const AppSettings& a) {
              // 1001 is later than the stored 1000, so the vault keeps it instead of stamping its
              // own clock.
              EXPECT_EQ(a.autonomy, "free");
              EXPECT_EQ(a.autonomy_at, 1'001);
            }},
           {"patch wins over the single setting",
            {{"review_count", 1}, {"patch", {{"review_count", 2}}}},
            [](const AppSettings&, const AppSettings& a) { EXPECT_EQ(a.review_count, 2u); }},
           {"api keys trimmed, empty clears, unknown provider ignored",
            {{"api_keys", {{"openai", ""}, {"gemini", "  g-key  "}, {"nobody", "x"}}}},
            [](const AppSettings&, const AppSettings& a) {
              // store() had put a key here, so the empty text is seen to clear it.
              EXPECT_EQ(a.api_keys.openai, "");
              EXPECT_EQ(a.api_keys.gemini, "g-key");
            }},
       }) {
    SCOPED_TRACE(c.name);
    store(false);
    const AppSettings before = v->read();
    c.check(before, apply(c.message));
  }
}

TEST_F(CloudSettingsTest, EventsAndChangeSignal) {
  std::stop_source never;
  store(false);
  // Uses up the signals left by opening and writing the vault; otherwise the checks below would
  // see those.
  while (v->wait_changed(never.get_token(), std::chrono::milliseconds(0))) {
  }
  // A message that changes nothing is still announced, but raises no change signal.
  apply({{"auto_install", true}});  // as stored
  EXPECT_EQ(events_seen, std::vector<std::string>{"settings-changed null"});
  EXPECT_FALSE(v->wait_changed(never.get_token(), std::chrono::milliseconds(0)));  // nothing changed

  events_seen.clear();
  // An array holds no keys to merge, but it is not null and so counts as a patch.
  apply({{"patch", json::array()}});
  EXPECT_EQ(events_seen, (std::vector<std::string>{"settings-changed null", R"(cloud-event {"kind":"settings_phone"})"}));
  EXPECT_TRUE(v->wait_changed(never.get_token(), std::chrono::milliseconds(0)));  // raised for every patch
}

TEST_F(CloudSettingsTest, FailedSaveIsLoggedAndAnnouncedNowhere) {
  store(false);
  const AppSettings before = v->read();
  // Room for the log line, none for the vault's text.
  constexpr std::uint64_t kRoom = 512;
  // The save fails only if the vault's text is larger than the room given, so this is checked
  // first.
  ASSERT_GT(fs::file_size(v->path()), kRoom);
  std::string log = util::testing::capture_stderr([&] {
    util::testing::FailingWrites full_disk(kRoom);
    auto r = apply_cloud_settings(*v, *read_cloud_settings(json{{"auto_install", false}}));
    EXPECT_FALSE(r);
  });
  // A result of 0 means the log begins with this text; the rest of the line is left open.
  EXPECT_EQ(log.rfind("[VELK][CLOUD] Failed to write vault: ", 0), 0u) << log;
  EXPECT_TRUE(events_seen.empty());
  EXPECT_EQ(v->read(), before);
}

TEST_F(CloudSettingsTest, MessageReading) {
  // One row per refusal: a text and a negative number for u32, a number as an API key, a boolean
  // for a text, a fraction for i64, and a message that is no object.
  for (const json& bad : {json{{"review_count", "3"}}, json{{"review_count", -1}},
                          json{{"api_keys", {{"openai", 5}}}}, json{{"autonomy", true}},
                          json{{"patch_at", 1.5}}, json::array()}) {
    EXPECT_FALSE(read_cloud_settings(bad)) << bad;
  }
  // Null members read as missing, and neither "type" nor the unknown "x" is an error.
  auto msg = read_cloud_settings(json{{"type", "settings"}, {"autonomy", nullptr}, {"patch", nullptr}, {"x", 1}});
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->autonomy);
  EXPECT_TRUE(msg->patch.is_null());
}

}  // namespace
}  // namespace velk::settings
