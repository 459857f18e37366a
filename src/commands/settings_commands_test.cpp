/*
 * Runs the settings commands through a real dispatcher and a real vault in a temporary folder. The
 * tests call a command by name, compare its answer or error text, then call `restart()` and read
 * the vault directly, which shows that a value reached the disk and not just memory. The event
 * sink, the apply hook and the language are global to the process, so the fixture sets or clears
 * them around each test. No test may leave a thread running when it restarts or ends, because both
 * destroy the dispatcher.
 */
#include "commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "i18n/system_error.hpp"
#include "core/dispatcher.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "settings/hooks.hpp"
#include "settings/settings.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using core::Payload;
using core::Value;
using settings::AppSettings;

// The order is fixed by `seed_secrets`: OpenRouter key, OpenAI key, mail password, xAI key. The
// last is short on purpose, as a secret of two characters must be shown as the bare mask without
// its ending.
const std::vector<std::string> kSecrets = {"sk-or-v1-aaaaaaaaaaaa", "sk-openai-bbbbbbbbbbbb",
                                           "mail-password-cccccc", "xy"};

// Gives each test its own home, vault, dispatcher and record of events. The member order matters:
// `home` is built from `tmp`, and `dispatcher` refers to `*state`, so each is declared after what
// it needs and destroyed before it.
class SettingsCommands : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  // The profile, the styles and the default workspace lie below HOME, so they land in the
  // temporary folder and not in the home of whoever runs the tests.
  util::testing::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  // Guards `events`, since a command may run on another thread, as in the test with two patches.
  std::mutex events_mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::unique_ptr<core::AppState> state;
  std::unique_ptr<core::Dispatcher> dispatcher;

  void SetUp() override {
    fs::create_directories(tmp.path() / "home");
    // The sink holds `this`, so it has to be cleared before the fixture goes away; `TearDown` does
    // that.
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(name, payload);
    });
    restart();
  }
  void TearDown() override {
    // The dispatcher goes before the state it refers to. The sink, hook and language are reset
    // afterwards, so that the next test does not inherit them.
    dispatcher.reset();
    state.reset();
    events::clear_sink();
    // A hook set by a test can hold references to local variables of that test, which no longer
    // exist here.
    settings::set_apply_hook(nullptr);
    i18n::set_current_language(i18n::Lang::en);
  }

  // Gives the same folders and the same ids at each call, so a restart opens the vault that the
  // run before it wrote.
  vault::OpenOptions options() {
    vault::OpenOptions o;
    o.data_dir = tmp.path() / "data";
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "machine-a";
    return o;
  }

  // A new program run on the same data folder.
  void restart() {
    // Must come before the assignment to `state`, which destroys the old `AppState` that the old
    // dispatcher still refers to.
    dispatcher.reset();
    state = std::make_unique<core::AppState>(vault::Vault::open(options()));
    dispatcher = std::make_unique<core::Dispatcher>(*state);
    register_settings_commands(*dispatcher);
  }

  core::Answer call(std::string_view name, const Value& args = Value::object()) {
    return dispatcher->call(name, Payload{args, false});
  }
  // Calls a command that should succeed. On an error the test is marked as failed but goes on with
  // a null value, and the message shows the error text.
  Value ok(std::string_view name, const Value& args = Value::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
    return a ? *a : Value();
  }
  // The counterpart of `ok`: expects a failure and gives its text for comparison, or an empty
  // string if the command succeeded.
  std::string fails(std::string_view name, const Value& args) {
    auto a = call(name, args);
    EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
    return a ? "" : a.error();
  }
  // Reads past the commands, so the secrets come back unmasked and can be compared with
  // `kSecrets`.
  AppSettings stored() { return state->vault.read(); }

  void seed_secrets() {
    AppSettings s = stored();
    s.api_keys.openrouter = kSecrets[0];
    s.api_keys.openai = kSecrets[1];
    s.connectors.mail_password = kSecrets[2];
    s.api_keys.xai = kSecrets[3];
    // A fatal assertion only leaves this helper, not the test that called it, and it needs a
    // function that returns void.
    ASSERT_TRUE(state->vault.write(s));
  }
  void expect_masked(const Value& answer, std::string_view what) {
    const std::string text = answer.dump();
    // Searches for each secret as a whole JSON string, with its quotes. A plain search for `xy`
    // could also hit those two letters inside a longer word.
    for (const auto& secret : kSecrets)
      EXPECT_EQ(text.find("\"" + secret + "\""), std::string::npos) << what << " shows a secret";
    // The OpenAI key is long enough to be searched for without quotes, which also finds it inside
    // a longer string.
    EXPECT_EQ(text.find(kSecrets[1]), std::string::npos) << what;
    // A long secret shows the mask and its last four characters, a short one the mask alone, and
    // an unset one stays empty, so the window can tell set from unset.
    EXPECT_EQ(answer["api_keys"]["openai"], std::string(vault::kMask) + "bbbb") << what;
    EXPECT_EQ(answer["api_keys"]["xai"], std::string(vault::kMask)) << what;
    EXPECT_EQ(answer["api_keys"]["gemini"], "") << what;
    EXPECT_EQ(answer["connectors"]["mail_password"], std::string(vault::kMask) + "cccc") << what;
  }
  std::size_t count_events(std::string_view name) {
    std::lock_guard lock(events_mutex);
    return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; });
  }
};

TEST_F(SettingsCommands, GetAndSaveWholeAndPartialPersist) {
  seed_secrets();
  Value got = ok("get_settings");
  expect_masked(got, "get_settings");
  EXPECT_EQ(got.size(), settings::kWrittenKeyCount);
  EXPECT_EQ(got.begin().key(), "routing_mode");  // declaration order

  // The whole record as received, with one change: the secrets survive the masks.
  got["user_name"] = "Ada";
  // Sent to show that a whole save does not take the chat model from the record: after the restart
  // it is still empty.
  got["chat_model"] = "1:ignored";
  expect_masked(ok("save_settings", {{"newSettings", got}}), "save_settings");
  // The record sent back held masks in place of the secrets. The checks after the restart show
  // that the stored secrets were kept and that no mask was saved as a key.
  restart();
  EXPECT_EQ(stored().user_name, "Ada");
  EXPECT_EQ(stored().chat_model, "");
  EXPECT_EQ(stored().api_keys.openai, kSecrets[1]);
  EXPECT_EQ(stored().api_keys.xai, kSecrets[3]);
  EXPECT_EQ(stored().connectors.mail_password, kSecrets[2]);

  // A partial record changes what it names and keeps everything else.
  expect_masked(ok("save_settings", {{"newSettings", {{"max_steps", 12}, {"connectors", {{"imap_port", 993}}}}}}),
                "partial save_settings");
  restart();
  // Only `max_steps` and `imap_port` were sent. The mail password sits in the same `connectors`
  // object as the port, so its survival shows that nested objects are merged and not replaced.
  EXPECT_EQ(stored().max_steps, 12u);
  EXPECT_EQ(stored().user_name, "Ada");
  EXPECT_EQ(stored().connectors.imap_port, 993);
  EXPECT_EQ(stored().connectors.mail_password, kSecrets[2]);
  EXPECT_EQ(stored().api_keys.openrouter, kSecrets[0]);

  // The error names the argument and the command, because the value is refused while it is read as
  // a settings record.
  EXPECT_EQ(fails("save_settings", {{"newSettings", {{"max_steps", -1}}}}),
            "invalid args `newSettings` for command `save_settings`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(fails("save_settings", {{"newSettings", "x"}}),
            "invalid args `newSettings` for command `save_settings`: invalid type: string \"x\", expected "
            "struct AppSettings");
  // Neither the successful saves nor the refused ones may send the event; only a patch does.
  EXPECT_EQ(count_events("settings-changed"), 0u);
}

TEST_F(SettingsCommands, PatchAnswersAndErrors) {
  seed_secrets();
  // The new key has blanks around it. It is stored without them, and its mask ends in the last
  // four characters of the trimmed text, `6789`.
  Value answer = ok("set_settings", {{"patch", {{"language", "fr"}, {"api_keys", {{"gemini", " g-123456789 "}}}}}});
  for (const auto& secret : {kSecrets[0], kSecrets[1], kSecrets[2], std::string("g-123456789")})
    EXPECT_EQ(answer.dump().find(secret), std::string::npos);
  EXPECT_EQ(answer["api_keys"]["gemini"], std::string(vault::kMask) + "6789");
  EXPECT_EQ(answer["language"], "fr");
  EXPECT_EQ(count_events("settings-changed"), 1u);
  restart();
  EXPECT_EQ(stored().language, "fr");
  EXPECT_EQ(stored().api_keys.gemini, "g-123456789");
  EXPECT_EQ(stored().api_keys.openai, kSecrets[1]);

  const AppSettings before = stored();
  struct Case {
    Value args;
    std::string error;
  };
  // In the first case `alpha` is named although `zeta` is written first, so the error does not
  // follow the order of the keys sent. A patch that is null is present and refused as not being an
  // object, while a missing one fails earlier, when the argument is read.
  for (const auto& c : std::vector<Case>{
           {{{"patch", {{"zeta", 1}, {"alpha", 2}}}}, "settings patch: unknown setting alpha"},
           {{{"patch", {{"max_steps", "ten"}}}}, "settings patch: invalid type: string \"ten\", expected u32"},
           {{{"patch", {{"language", 5}}}}, "settings patch: invalid type: integer `5`, expected a string"},
           {{{"patch", Value::array()}}, "settings patch: not an object"},
           {{{"patch", nullptr}}, "settings patch: not an object"},
           {Value::object(),
            "invalid args `patch` for command `set_settings`: command set_settings missing required key patch"},
       }) {
    EXPECT_EQ(fails("set_settings", c.args), c.error) << c.args.dump();
  }
  restart();
  // Compares the whole record, so a refused patch that had stored even one of its fields would
  // show here.
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(count_events("settings-changed"), 1u);  // failures emit nothing
}

TEST_F(SettingsCommands, SmallSettersPersist) {
  seed_secrets();
  // The blanks around the model are removed. Further down, the chat model is the full
  // `2:openai/gpt-x`, while the preferred model is the part after the colon.
  expect_masked(ok("set_chat_choice", {{"model", " 2:openai/gpt-x "}, {"effort", "high"}}), "set_chat_choice");
  expect_masked(ok("set_language", {{"language", "DE-at"}}), "set_language");
  expect_masked(ok("set_ui_theme", {{"theme", "dark"}}), "set_ui_theme");
  expect_masked(ok("set_sandbox_tools", {{"tools", Value::array()}}), "set_sandbox_tools");
  // An unknown theme is not an error: `neon` is stored as `system`.
  EXPECT_EQ(ok("set_ui_theme", {{"theme", "neon"}})["ui_theme"], "system");
  EXPECT_EQ(ok("set_ui_theme", {{"theme", "light"}})["ui_theme"], "light");
  // An unknown effort is refused, and the spelling counts: `High` is not `high`. The checks after
  // the restart show that the model `1:x` sent with it was not stored either.
  EXPECT_EQ(fails("set_chat_choice", {{"model", "1:x"}, {"effort", "High"}}), "unknown effort");
  EXPECT_EQ(fails("set_chat_choice", {{"model", "1:x"}}),
            "invalid args `effort` for command `set_chat_choice`: command set_chat_choice missing required key effort");
  restart();
  EXPECT_EQ(stored().chat_model, "2:openai/gpt-x");
  EXPECT_EQ(stored().preferred_model, "openai/gpt-x");
  EXPECT_EQ(stored().chat_effort, "high");
  EXPECT_EQ(stored().language, "de");
  EXPECT_EQ(stored().ui_theme, "light");
  EXPECT_EQ(stored().api_keys.openai, kSecrets[1]);
  EXPECT_EQ(count_events("settings-changed"), 0u);
}

TEST_F(SettingsCommands, FailedApplyIsReportedAndNothingStored) {
  // The hook sees the settings before and after a change and refuses any change of
  // `start_with_computer`, as a failing system call would.
  settings::set_apply_hook([](const AppSettings& before, const AppSettings& after)
                               -> std::expected<void, std::string> {
    if (after.start_with_computer != before.start_with_computer)
      return std::unexpected(std::string("start at login: refused"));
    return {};
  });
  const AppSettings before = stored();
  // `max_steps` is valid by itself, but it comes with a refused change. The comparison below shows
  // that it was not stored either.
  EXPECT_EQ(fails("save_settings", {{"newSettings", {{"start_with_computer", true}, {"max_steps", 5}}}}),
            "start at login: refused");
  EXPECT_EQ(fails("set_settings", {{"patch", {{"start_with_computer", true}}}}), "start at login: refused");
  restart();
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(count_events("settings-changed"), 0u);
}

// Checks that two patches at the same time do not lose each other's change. The hook runs between
// the read and the write of a patch, so the first patch starts the second one from there and waits
// for a moment. With the change lock the second waits until the first has been written, and then
// both values are stored. Without it, one of them would write a record read before the other's
// change.
TEST_F(SettingsCommands, TwoConcurrentPatchesBothPersist) {
  std::mutex m;
  std::condition_variable cv;
  bool second_applying = false;
  // Declared outside the hook on purpose: the destructor of a future from `std::async` waits for
  // its thread. Inside the hook it would wait for the second patch, which waits for the lock held
  // by the first.
  std::future<core::Answer> second;
  settings::set_apply_hook([&](const AppSettings&, const AppSettings& after) -> std::expected<void, std::string> {
    // True only for the first patch. The second one has `max_steps` 42 and takes the other branch,
    // so the hook does not start a third.
    if (after.user_name == "first" && after.max_steps != 42) {
      // While the first patch is between its read and its write, start the second one and give
      // it the chance to overtake (it can only do so without the change lock).
      second = std::async(std::launch::async, [&] {
        return dispatcher->call("set_settings", Payload{{{"patch", {{"max_steps", 42}}}}, false});
      });
      std::unique_lock lock(m);
      // The wait needs its limit. With the lock in place the second patch cannot reach the hook
      // yet, so the 200 milliseconds run out in the normal case.
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return second_applying; });
    } else {
      std::lock_guard lock(m);
      second_applying = true;
      cv.notify_all();
    }
    return {};
  });
  ok("set_settings", {{"patch", {{"user_name", "first"}}}});
  // Shows that the hook ran and started the second patch; calling `get()` on an empty future would
  // not be valid.
  ASSERT_TRUE(second.valid());
  // Waits for the second patch to end. This must happen before `restart()`, which destroys the
  // dispatcher that its thread is using.
  ASSERT_TRUE(second.get());
  restart();
  EXPECT_EQ(stored().user_name, "first");
  EXPECT_EQ(stored().max_steps, 42u);
}

TEST_F(SettingsCommands, StylesOverTheDispatcher) {
  for (const auto& [lang, name] : std::vector<std::pair<i18n::Lang, std::string>>{
           {i18n::Lang::en, "Short"}, {i18n::Lang::de, "Kurz"}, {i18n::Lang::es, "Breve"}, {i18n::Lang::fr, "Court"},
           {i18n::Lang::it, "Breve"}, {i18n::Lang::zh, "简短"}}) {
    i18n::set_current_language(lang);
    Value list = ok("list_styles");
    // A fresh home has the five built-in styles and nothing else. The one at index 1 shows that
    // the names follow the language.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1]["name"], name);
  }
  i18n::set_current_language(i18n::Lang::de);
  // The language is German, where this style is called `Kurz`, yet the English name `Short` is
  // refused: built-in names are taken in the other languages too.
  EXPECT_EQ(fails("save_style", {{"id", ""}, {"name", "Short"}, {"description", ""}, {"body", "x"}}),
            "Wähle einen anderen Namen.");
  EXPECT_EQ(fails("save_style", {{"id", "ok"}, {"name", "N"}, {"description", ""}, {"body", " "}}),
            "Ein Stil braucht einen Namen und Anweisungen.");
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(fails("save_style", {{"id", "Bad"}, {"name", "N"}, {"description", ""}, {"body", "x"}}),
            "Choose another name.");

  // The empty id makes a new style, whose id comes from the name: the umlauts become `ue` and
  // `ae`, the blank a hyphen, and the exclamation mark is dropped. The name itself is kept as
  // typed.
  Value saved = ok("save_style", {{"id", ""}, {"name", "Für Anfänger!"}, {"description", "d"}, {"body", "Go slow."}});
  EXPECT_EQ(saved.dump(),
            R"({"id":"fuer-anfaenger","name":"Für Anfänger!","description":"d","builtin":false,"body":"Go slow."})");
  EXPECT_TRUE(fs::exists(tmp.path() / "home" / ".velk" / "profile" / "styles" / "fuer-anfaenger.md"));
  Value list = ok("list_styles");
  ASSERT_EQ(list.size(), 6u);
  // The user's own style comes after the five built-in ones.
  EXPECT_EQ(list[5]["id"], "fuer-anfaenger");

  // The style in use goes back to "normal" when it is deleted.
  ok("set_settings", {{"patch", {{"answer_style", "fuer-anfaenger"}}}});
  ASSERT_EQ(stored().answer_style, "fuer-anfaenger");
  EXPECT_TRUE(ok("delete_style", {{"id", "fuer-anfaenger"}}).is_null());
  restart();
  EXPECT_EQ(stored().answer_style, "normal");
  EXPECT_EQ(ok("list_styles").size(), 5u);
  EXPECT_EQ(fails("delete_style", {{"id", "normal"}}), "not an own style");
  // The first deletion removed the file, so the second one reports the system's text for a missing
  // file.
  EXPECT_EQ(fails("delete_style", {{"id", "fuer-anfaenger"}}), i18n::system_error(ENOENT));
}

TEST_F(SettingsCommands, WorkspacePath) {
  const fs::path chosen = tmp.path() / "work" / "here";
  // Neither `work` nor `here` exists before the call. The path is stored without its blanks, and
  // the command creates the folder with its parent.
  EXPECT_EQ(ok("set_workspace_path", {{"path", "  " + chosen.string() + "  "}})["workspace_path"], chosen.string());
  EXPECT_TRUE(fs::is_directory(chosen));
  restart();
  EXPECT_EQ(stored().workspace_path, chosen.string());
  // The default folder and an empty path are both stored as "".
  const fs::path default_folder = tmp.path() / "home" / "VELK_Workspace";
  EXPECT_EQ(ok("set_workspace_path", {{"path", default_folder.string()}})["workspace_path"], "");
  // Sets the other folder again, so that the empty value in the next check comes from the blank
  // path and not from the call before.
  ok("set_workspace_path", {{"path", chosen.string()}});
  EXPECT_EQ(ok("set_workspace_path", {{"path", "   "}})["workspace_path"], "");
  ok("set_workspace_path", {{"path", chosen.string()}});
  const std::string refused = fails("set_workspace_path", {{"path", "relative/folder"}});
  EXPECT_FALSE(refused.empty());
  restart();
  // The refused relative path left the folder chosen before it in force.
  EXPECT_EQ(stored().workspace_path, chosen.string());
}

TEST_F(SettingsCommands, ProfileOverTheDispatcher) {
  // A profile that was never saved reads as empty text, not as an error.
  EXPECT_EQ(ok("get_profile"), "");
  EXPECT_TRUE(ok("save_profile", {{"text", "  I like tea.  "}}).is_null());
  // The text is saved without the blanks around it and ends in one newline.
  EXPECT_EQ(ok("get_profile"), "I like tea.\n");
  EXPECT_EQ(fails("save_profile", Value::object()),
            "invalid args `text` for command `save_profile`: command save_profile missing required key text");
}

}  // namespace
}  // namespace velk::commands
