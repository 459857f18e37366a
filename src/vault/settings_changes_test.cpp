#include "vault/settings_changes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "settings/hooks.hpp"
#include "settings/settings.hpp"
#include "util/test_failing_writes.hpp"
#include "util/test_tempdir.hpp"

namespace velk::vault {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsChanges : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::int64_t now = 1'700'000'000'000;
  std::vector<std::pair<AppSettings, AppSettings>> applied;

  void SetUp() override {
    settings::set_apply_hook([this](const AppSettings& before, const AppSettings& after)
                                 -> std::expected<void, std::string> {
      applied.emplace_back(before, after);
      return {};
    });
  }
  void TearDown() override {
    settings::set_apply_hook(nullptr);
    settings::set_toolset_install_hook(nullptr);
  }

  OpenOptions options() {
    OpenOptions o;
    o.data_dir = data;
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "machine-a";
    o.now_ms = [this] { return now; };
    return o;
  }
  Vault open() { return Vault::open(options()); }

  // A stored record with secrets and a few changed keys.
  Vault seeded() {
    Vault v = open();
    AppSettings s = settings::default_record();
    s.api_keys.openai = "sk-openai-0123456789";
    s.api_keys.anthropic = "sk-ant-abcdefghij";
    s.connectors.mail_password = "mail-secret-pw";
    s.connectors.imap_port = 993;
    s.language = "de";
    s.max_steps = 77;
    s.chat_model = "2:model-a";
    s.chat_effort = "low";
    s.sandbox_tools = {};
    EXPECT_TRUE(v.write(s));
    applied.clear();
    return v;
  }
};

TEST_F(SettingsChanges, SaveKeepsWhatTheRecordLacksAndWhatIsMasked) {
  Vault v = seeded();
  AppSettings stored = v.read();
  struct Case {
    const char* name;
    json input;
    std::function<void(const AppSettings&)> check;
  };
  const std::string openai_mask = masked_settings(stored).api_keys.openai;
  std::vector<Case> cases = {
      {"partial record keeps every other key, secrets included",
       json{{"user_name", "Ada"}},
       [&](const AppSettings& s) {
         EXPECT_EQ(s.user_name, "Ada");
         EXPECT_EQ(s.language, "de");
         EXPECT_EQ(s.max_steps, 77u);
         EXPECT_EQ(s.api_keys.openai, "sk-openai-0123456789");
         EXPECT_EQ(s.connectors.mail_password, "mail-secret-pw");
       }},
      {"whole masked record from the window keeps the secrets",
       json::parse(settings::settings_to_json(masked_settings(stored))),
       [&](const AppSettings& s) {
         EXPECT_EQ(s.api_keys.openai, "sk-openai-0123456789");
         EXPECT_EQ(s.api_keys.anthropic, "sk-ant-abcdefghij");
         EXPECT_EQ(s.connectors.mail_password, "mail-secret-pw");
       }},
      {"nested records merge member by member; new secret trimmed, empty clears",
       json{{"api_keys", {{"openai", "  sk-new-value-1234  "}, {"anthropic", ""}}},
            {"connectors", {{"imap_port", 143}}}},
       [&](const AppSettings& s) {
         EXPECT_EQ(s.api_keys.openai, "sk-new-value-1234");
         EXPECT_EQ(s.api_keys.anthropic, "");
         EXPECT_EQ(s.connectors.imap_port, 143);
         EXPECT_EQ(s.connectors.mail_password, "mail-secret-pw");
       }},
      {"own-command keys, version and unknown keys are ignored",
       json{{"chat_model", "1:other"}, {"chat_effort", "ultra"}, {"sandbox_tools", {"x"}},
            {"settings_version", 0}, {"no_such_key", 1}, {"max_steps", 12}},
       [&](const AppSettings& s) {
         EXPECT_EQ(s.chat_model, "2:model-a");
         EXPECT_EQ(s.chat_effort, "low");
         EXPECT_TRUE(s.sandbox_tools.empty());
         EXPECT_EQ(s.settings_version, 5u);
         EXPECT_EQ(s.max_steps, 12u);
       }},
      {"masked secret keeps the stored one",
       json{{"api_keys", {{"openai", openai_mask}}}},
       [&](const AppSettings& s) { EXPECT_EQ(s.api_keys.openai, "sk-openai-0123456789"); }},
  };
  for (auto& c : cases) {
    Vault fresh = seeded();
    auto r = save_whole_settings(fresh, c.input);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    SCOPED_TRACE(c.name);
    c.check(*r);
    c.check(open().read());  // persisted
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].second, *r);
  }
}

TEST_F(SettingsChanges, SaveRefusesBadValuesAndChangesNothing) {
  Vault v = seeded();
  const AppSettings before = v.read();
  for (const auto& [input, error] : std::vector<std::pair<json, std::string>>{
           {json{{"max_steps", "ten"}},
            "invalid args `newSettings` for command `save_settings`: invalid type: string \"ten\", "
            "expected u32"},
           {json{{"api_keys", nullptr}},
            "invalid args `newSettings` for command `save_settings`: invalid type: null, expected "
            "struct ApiKeys"},
           {json(5), "invalid args `newSettings` for command `save_settings`: invalid type: number, "
                     "expected struct AppSettings"},
       }) {
    auto r = save_whole_settings(v, input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(open().read(), before);
  EXPECT_TRUE(applied.empty());
}

TEST_F(SettingsChanges, SaveTakesThePositionalForm) {
  Vault v = seeded();
  // routing_mode, chat_model, chat_effort, api_keys: the rest keeps its stored value.
  auto r = save_whole_settings(v, json::array({"paid", "1:x", "ultra"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->routing_mode, "paid");
  EXPECT_EQ(r->chat_model, "2:model-a");
  EXPECT_EQ(r->api_keys.openai, "sk-openai-0123456789");
  EXPECT_EQ(r->max_steps, 77u);
}

TEST_F(SettingsChanges, PatchFollowsItsRules) {
  struct Case {
    const char* name;
    json patch;
    std::string error;  // empty: succeeds
    bool api_keys = false;
    std::function<void(const AppSettings&)> check = [](const AppSettings&) {};
  };
  std::vector<Case> cases = {
      {"empty object rewrites the record", json::object(), ""},
      {"own-command keys are dropped", json{{"chat_model", "1:x"}, {"sandbox_tools", {"a"}}}, "",
       false,
       [](const AppSettings& s) {
         EXPECT_EQ(s.chat_model, "2:model-a");
         EXPECT_TRUE(s.sandbox_tools.empty());
       }},
      {"version is ignored", json{{"settings_version", 1}}, "", false,
       [](const AppSettings& s) { EXPECT_EQ(s.settings_version, 5u); }},
      {"first unknown key in byte order", json{{"zz_key", 1}, {"aa_key", 2}, {"max_steps", 3}},
       "settings patch: unknown setting aa_key"},
      {"older read-only keys are not settable", json{{"api_mode", "x"}},
       "settings patch: unknown setting api_mode"},
      {"wrong type", json{{"max_steps", "ten"}},
       "settings patch: invalid type: string \"ten\", expected u32"},
      {"api_keys null", json{{"api_keys", nullptr}},
       "settings patch: invalid type: null, expected struct ApiKeys"},
      {"start_with_computer as text", json{{"start_with_computer", "yes"}},
       "settings patch: invalid type: string \"yes\", expected a boolean"},
      {"not an object: array", json::array(), "settings patch: not an object"},
      {"not an object: text", json("x"), "settings patch: not an object"},
      {"not an object: number", json(1), "settings patch: not an object"},
      {"not an object: null", json(nullptr), "settings patch: not an object"},
      {"one api key changes only that key", json{{"api_keys", {{"gemini", " g-key-123456 "}}}}, "",
       true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.api_keys.gemini, "g-key-123456");
         EXPECT_EQ(s.api_keys.openai, "sk-openai-0123456789");
         EXPECT_EQ(s.api_keys.anthropic, "sk-ant-abcdefghij");
       }},
      {"empty api_keys object still counts", json{{"api_keys", json::object()}}, "", true,
       [](const AppSettings& s) { EXPECT_EQ(s.api_keys.openai, "sk-openai-0123456789"); }},
      {"empty key clears, masked keeps", json{{"api_keys", {{"openai", ""}, {"anthropic", std::string(kMask) + "zzzz"}}}},
       "", true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.api_keys.openai, "");
         EXPECT_EQ(s.api_keys.anthropic, "sk-ant-abcdefghij");
       }},
      {"connector port keeps passwords", json{{"connectors", {{"smtp_port", 587}}}}, "", false,
       [](const AppSettings& s) {
         EXPECT_EQ(s.connectors.smtp_port, 587);
         EXPECT_EQ(s.connectors.imap_port, 993);
         EXPECT_EQ(s.connectors.mail_password, "mail-secret-pw");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v = seeded();
    const AppSettings before = v.read();
    auto r = patch_settings(v, c.patch);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(open().read(), before);
      EXPECT_TRUE(applied.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->had_api_keys, c.api_keys);
    c.check(r->stored);
    c.check(open().read());
    EXPECT_EQ(applied.size(), 1u);
  }
}

TEST_F(SettingsChanges, PatchOfAutonomyStampsTheTime) {
  Vault v = seeded();
  now = 1'800'000'000'000;
  auto r = patch_settings(v, json{{"autonomy", "free"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stored.autonomy, "free");
  EXPECT_EQ(r->stored.autonomy_at, now);
}

TEST_F(SettingsChanges, ChatChoiceTable) {
  struct Row {
    std::string model, chat_model, preferred;
  };
  for (const auto& row : std::vector<Row>{
           {"  2:openai/gpt-x  ", "2:openai/gpt-x", "openai/gpt-x"},
           {"1:llama3", "1:llama3", ""},
           {"3:mesh:qwen", "3:mesh:qwen", ""},
           {"3:some/model", "3:some/model", "some/model"},
           {"4:model", "", ""},
           {"22:model", "", ""},
           {"2:", "", ""},
           {"", "", ""},
           {"model", "", ""},
           // The fast automatic entry of the chat's menu is taken back as it is listed.
           {"fast", "fast", ""},
           {" fast ", "fast", ""},
           {"Fast", "", ""},
       }) {
    auto [chat_model, preferred] = chat_choice(row.model);
    EXPECT_EQ(chat_model, row.chat_model) << row.model;
    EXPECT_EQ(preferred, row.preferred) << row.model;
  }
  Vault v = seeded();
  auto r = set_chat_choice(v, " 2:openai/gpt-x ", "high");
  ASSERT_TRUE(r);
  EXPECT_EQ(open().read().chat_model, "2:openai/gpt-x");
  EXPECT_EQ(open().read().preferred_model, "openai/gpt-x");
  EXPECT_EQ(open().read().chat_effort, "high");
  for (std::string_view bad : {"High", " high", "", "max"}) {
    auto refused = set_chat_choice(v, "1:x", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown effort");
  }
  EXPECT_EQ(open().read().chat_model, "2:openai/gpt-x");
  EXPECT_EQ(applied.size(), 1u);
}

TEST_F(SettingsChanges, LanguageThemeAndToolsets) {
  Vault v = seeded();
  for (const auto& [input, stored] : std::vector<std::pair<std::string, std::string>>{
           {"DE-at", "de"}, {" fr ", "fr"}, {"pt", "auto"}, {"German", "auto"}, {"", "auto"}, {"auto", "auto"}}) {
    auto r = set_language(v, input);
    ASSERT_TRUE(r);
    EXPECT_EQ(open().read().language, stored) << input;
  }
  EXPECT_EQ(applied.size(), 6u);

  applied.clear();
  for (const auto& [input, stored] : std::vector<std::pair<std::string, std::string>>{
           {"dark", "dark"}, {"light", "light"}, {"Dark", "system"}, {"neon", "system"}}) {
    auto r = set_ui_theme(v, input);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ui_theme, stored);
    EXPECT_EQ(open().read().ui_theme, stored);
  }
  EXPECT_TRUE(applied.empty());  // the theme is not applied to the running program

  std::vector<std::vector<std::string>> handed;
  settings::set_toolset_install_hook([&](std::vector<std::string> t) { handed.push_back(std::move(t)); });
  auto r = set_sandbox_tools(v, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0].empty());
  EXPECT_TRUE(applied.empty());
}

TEST_F(SettingsChanges, FailedApplyStoresNothing) {
  Vault v = seeded();
  const AppSettings before = v.read();
  settings::set_apply_hook([](const AppSettings&, const AppSettings& after)
                               -> std::expected<void, std::string> {
    if (after.start_with_computer) return std::unexpected(std::string("autostart refused"));
    return {};
  });
  auto r = patch_settings(v, json{{"start_with_computer", true}, {"max_steps", 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "autostart refused");
  EXPECT_EQ(v.read(), before);
  EXPECT_EQ(open().read(), before);
  auto saved = save_whole_settings(v, json{{"start_with_computer", true}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "autostart refused");
  EXPECT_EQ(open().read(), before);
}

TEST_F(SettingsChanges, FailedStoreTakesTheApplyBack) {
  Vault v = seeded();
  const AppSettings before = v.read();
  auto r = [&] {
    util::testing::FailingWrites full_disk;
    return set_language(v, "fr");
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write vault: ", 0), 0u) << r.error();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].second.language, "fr");
  EXPECT_EQ(applied[1].first.language, "fr");  // then back to the stored record
  EXPECT_EQ(applied[1].second, before);
  EXPECT_EQ(v.read(), before);
}

TEST_F(SettingsChanges, NestedWriteIsRefusedNotDeadlocked) {
  Vault v = seeded();
  std::string nested_error;
  auto r = v.update([&](AppSettings s) -> std::expected<AppSettings, std::string> {
    auto inner = v.write(s);
    if (!inner) nested_error = inner.error();
    s.max_steps = 9;
    return s;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(nested_error, "Failed to write vault: a settings change is already running on this thread");
  EXPECT_EQ(v.read().max_steps, 9u);
}

// A second change that starts while the first is between its read and its write sees the first
// one's result: the apply step of the first waits (bounded) for the second to get that far,
// which only a change without the change lock would.
TEST_F(SettingsChanges, ConcurrentChangesOfDifferentKeysBothPersist) {
  Vault v = seeded();
  std::mutex m;
  std::condition_variable cv;
  bool second_reached_apply = false;
  std::thread second;
  settings::set_apply_hook([&](const AppSettings&, const AppSettings& after)
                               -> std::expected<void, std::string> {
    if (after.user_name == "first" && after.max_steps == 77) {
      second = std::thread([&] { ASSERT_TRUE(patch_settings(v, json{{"max_steps", 42}})); });
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return second_reached_apply; });
    } else {
      std::lock_guard lock(m);
      second_reached_apply = true;
      cv.notify_all();
    }
    return {};
  });
  ASSERT_TRUE(patch_settings(v, json{{"user_name", "first"}}));
  second.join();
  AppSettings stored = open().read();
  EXPECT_EQ(stored.user_name, "first");
  EXPECT_EQ(stored.max_steps, 42u);
}

// A plain write from another thread (a background writer) waits until a running update stored
// its record, so it cannot slip in between the update's read and its write.
TEST_F(SettingsChanges, PlainWriteWaitsForARunningUpdate) {
  Vault v = seeded();
  std::promise<void> written;
  auto done = written.get_future();
  std::thread writer;
  bool finished_inside = true;
  auto r = v.update([&](AppSettings s) -> std::expected<AppSettings, std::string> {
    writer = std::thread([&] {
      AppSettings other = v.read();
      other.user_name = "background";
      EXPECT_TRUE(v.write(other));
      written.set_value();
    });
    finished_inside = done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    s.max_steps = 5;
    return s;
  });
  ASSERT_TRUE(r);
  writer.join();
  EXPECT_FALSE(finished_inside);
  EXPECT_EQ(open().read().user_name, "background");
}

}  // namespace
}  // namespace velk::vault
