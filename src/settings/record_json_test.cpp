/*
 * Checks that a settings record survives both of its forms, JSON text and JSON value, and that the
 * readers refuse bad input with exact messages. Most tests build on default_record() or on
 * changed_record(), which alters every written key so that a key lost on the way shows up as a
 * difference. Objects, positional arrays, older read-only keys, repeated keys and float layout are
 * covered in turn, followed by the lookup of provider keys and by copying.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "json/json.hpp"
#include "settings/detail.hpp"
#include "settings/settings.hpp"

namespace velk::settings {
namespace {

// A file that cannot be opened yields an empty string, so the comparison with it fails instead of
// the helper. Binary mode keeps the bytes as stored, line ends included.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record in which every key holds something other than its default.
AppSettings changed_record() {
  // A newly added setting must also be changed below, or
  // ChangedRecordDiffersFromDefaultInEveryWrittenKey fails on it.
  AppSettings s = default_record();
  s.routing_mode = "paid";
  s.chat_model = "3:openai/gpt";
  s.chat_effort = "ultra";
  // Filled by position, in the order openrouter, openai, anthropic, gemini, xai, cerebras,
  // mistral, github, higgsfield. The texts all differ, so two swapped slots would be noticed.
  s.api_keys = {"or-key", "oa-key", "an-key", "ge-key", "xa-key", "ce-key", "mi-key", "gh-key", "hi-key"};
  s.ollama_base_url = "http://127.0.0.1:1";
  s.local_model = "llama3";
  s.local_enabled = false;
  s.local_unload_min = 60;
  s.auto_model_updates = false;
  s.free_model = "gemini/flash";
  s.auto_failover = false;
  s.auto_model = false;
  // 1.5 is exact in binary, so widening it to double for the value form adds no further digits.
  s.temperature = 1.5f;
  s.max_tokens = 8192;
  s.paid_enabled = true;
  s.paid_provider = "anthropic";
  s.paid_model = "anthropic/claude";
  s.paid_budget_usd = 12.5;
  s.paid_daily_budget_usd = 1.25;
  s.pricey_usd_per_m = 2.0;
  s.pricey_tokens_per_m = 1e16;
  s.ai_source = "own";
  s.model_source = "local,shared";
  s.model_policy = "both";
  s.mesh_use = true;
  s.mesh_verified_only = false;
  s.mesh_offer = true;
  s.mesh_models = {"m1", "m2"};
  s.mesh_idle_only = false;
  s.mesh_slots = 4;
  s.mesh_hours = "22-7";
  s.mesh_ac_only = false;
  s.mesh_max_temp = 75;
  s.session_budget_usd = 3.0;
  s.openrouter_cheapest = false;
  s.openrouter_max_price_factor = 1e-7;
  s.openrouter_ignore = {"x"};
  s.openrouter_order = {"y", "z"};
  s.avoid_training = true;
  s.native_tools = false;
  s.estimate_threshold_usd = 0.1;
  s.route_bands = "2-6";
  s.route_judge = false;
  s.route_sticky = false;
  s.private_paid = {"openai"};
  s.reasoning_effort = "high";
  s.history_token_budget = 5000;
  s.history_max_messages = 50;
  s.free_providers_off = {"gemini"};
  // Four different numbers, so a reader that mixed up the members of the limit could not pass the
  // round trip.
  s.rate_limits = {{"openrouter:free", {1, 2, 3, 4}}};
  s.system_prompt = "Be brief.";
  s.max_steps = 80;
  // Zero is a real change here, as it is for subagents_max further down: the comparison with the
  // defaults would fail if either default were 0.
  s.task_token_limit = 0;
  s.command_timeout_secs = 600;
  s.summarization_threshold = 50000;
  s.verification_cycles = 2;
  s.close_to_tray = false;
  s.review_count = 2;
  s.answer_style = "short";
  s.auto_install = false;
  s.preferred_model = "gpt";
  s.memory_vault_path = "/tmp/mem";
  s.memory_upkeep_days = 14;
  s.learned_hint = false;
  s.learning = false;
  s.hover_help = false;
  s.sandbox_tools = {"web", "python"};
  s.allow_lan = true;
  s.confine_apps = false;
  s.local_api = true;
  s.phone_confirm = false;
  s.phone_confirm_grant_mins = 15;
  s.phone_confirm_asked = true;
  s.crash_reports = true;
  s.desktop_resolution = "1920x1080";
  s.desktop_mascot = false;
  s.desktop_effects = false;
  s.desktop_gpu = false;
  s.desktop_audio = false;
  s.desktop_stream = "video";
  s.sandbox_engine = "qemu";
  s.stop_shortcuts = {"Ctrl+Shift+F5"};
  s.announce_secs = 5;
  s.start_with_computer = true;
  s.start_in_desktop = true;
  s.desktop_auto_show = true;
  s.file_blacklist = {".exe"};
  s.auto_approve_files = true;
  s.desktop_file_exchange = false;
  s.zorv_visible = true;
  s.autonomy = "free";
  // A negative number takes the signed branch of the int64 value writer, which non-negative
  // settings do not reach.
  s.autonomy_at = -5;
  s.free_external_actions = true;
  s.trust_prompt_projects = true;
  s.keep_awake = false;
  s.chat_context_bar = true;
  s.away_summary = false;
  s.away_minutes = 30;
  s.side_input = false;
  s.next_suggestions = false;
  s.skill_rating_share = true;
  s.advisor_mode = "big";
  s.advisor_max_calls = 7;
  s.swarm_enabled = true;
  s.swarm_max_workers = 2;
  s.swarm_worker_model = "w";
  s.commit_coauthor = true;
  // Given in the order b, a on purpose of no effect: the map sorts its keys, so "a" is written
  // first.
  s.hotkeys = {{"b", "Ctrl+B"}, {"a", "Ctrl+A"}};
  s.workspace_path = "/work";
  s.onboarding_completed = true;
  s.user_name = "Ada";
  s.use_cases = {"code"};
  s.terms_accepted = "2";
  s.notifications = false;
  s.language = "fr";
  s.ui_theme = "dark";
  s.auto_update_check = false;
  s.update_skip_version = "1.2.3";
  s.settings_version = 4;
  s.connectors = {true, "a@b", "u", "pw", "imap", 993, "smtp", 587, true, "dav", "cu", "cpw", "ics", true};
  s.research_sources = 10;
  s.subagents_max = 0;
  s.subagent_model = "sub";
  s.realtime_voice = false;
  return s;
}

// Compares the whole text byte for byte, so a moved, renamed or added key, or a changed default,
// needs a matching change in the fixture.
TEST(SettingsText, DefaultRecordIsTheFixtureTextInDeclaredOrder) {
  EXPECT_EQ(settings_to_json(default_record()), fixture("default_record.json"));
}

TEST(SettingsText, ChangedRecordDiffersFromDefaultInEveryWrittenKey) {
  // Guards the round trips below: they cover every key only if every key was changed.
  auto def = serialize_settings(default_record());
  auto changed = serialize_settings(changed_record());
  // The three older keys are not written, which is why the size is compared with kWrittenKeyCount
  // and not with kKeyCount.
  ASSERT_EQ(changed.size(), kWrittenKeyCount);
  // A nested record such as connectors counts as one key: a single changed member is enough to
  // make the whole object differ.
  for (auto& [key, value] : changed.items()) EXPECT_NE(value, def[key]) << key;
}

// Each record goes through text and through the value form separately, and is compared as a whole
// afterwards. The older keys must hold their defaults in these records, since neither form would
// carry them back.
TEST(SettingsText, RoundTrips) {
  for (const AppSettings& record : {default_record(), changed_record(), AppSettings{}}) {
    auto text = settings_to_json(record);
    auto back = settings_from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
    auto value = serialize_settings(record);
    EXPECT_EQ(value.size(), kWrittenKeyCount);
    auto from_value = settings_from_value(value);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, record);
  }
}

TEST(SettingsText, MissingKeysTakeDefaultsButVersionReadsZero) {
  struct Case {
    std::string text;
    std::function<void(AppSettings&)> expect;
  };
  const Case cases[] = {
      {"{}", [](AppSettings&) {}},
      {" \t\r\n{ } \n", [](AppSettings&) {}},
      {"[]", [](AppSettings&) {}},
      {R"({"language":"fr"})", [](AppSettings& s) { s.language = "fr"; }},
      {R"({"temperature":1})", [](AppSettings& s) { s.temperature = 1.0f; }},
      {R"({"api_keys":{"openai":"k"}})", [](AppSettings& s) { s.api_keys.openai = "k"; }},
      {R"({"connectors":{"imap_port":993}})", [](AppSettings& s) { s.connectors.imap_port = 993; }},
      {R"({"close_to_tray":false})", [](AppSettings& s) { s.close_to_tray = false; }},
      // Unknown keys (case or blank differences included) are skipped with whatever they hold.
      {R"({"Language":"x","language ":1,"zzz":{"a":[1,{"b":null}],"c":[[[]]]},"language":"de"})",
       [](AppSettings& s) { s.language = "de"; }},
      {R"({"\u006canguage":"it"})", [](AppSettings& s) { s.language = "it"; }},
      {R"(["free","1:x","low",["a","b"]])",
       [](AppSettings& s) {
         // Four elements fill the first four keys, and the inner array fills the first two
         // provider keys. Everything after them is treated as missing, not as an error.
         s.routing_mode = "free";
         s.chat_model = "1:x";
         s.chat_effort = "low";
         s.api_keys.openrouter = "a";
         s.api_keys.openai = "b";
       }},
  };
  for (const auto& c : cases) {
    auto read = settings_from_json(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    AppSettings want = default_record();
    // settings_version is the exception among missing keys: it reads as 0, whatever
    // default_record() holds.
    want.settings_version = 0;
    c.expect(want);
    EXPECT_EQ(*read, want) << c.text;
    // Pins the default itself: unless the input names close_to_tray it must read true. The
    // comparison above would simply follow a changed default_record().
    EXPECT_TRUE(read->close_to_tray || c.text.find("close_to_tray") != std::string::npos);
  }
}

TEST(SettingsText, ReaderErrorsAreExact) {
  // One element more than the record has keys. The error is still about the first element, because
  // a number where routing_mode needs a string stops the reader before the length matters.
  std::string array128 = "[";
  for (int i = 0; i < 128; ++i) array128 += i ? ",0" : "0";
  array128 += "]";
  // The column is that of the last character read, counted from 1. In {"max_tokens":4096.0} the
  // brace, the quoted key and the colon take 14 characters and the number ends at 20. A repeated
  // key is reported at its own closing quote, before its value is read: column 28 in the
  // max_tokens case. The number 4294967296 is one more than a u32 can hold.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"max_tokens":4096.0})", "invalid type: floating point `4096.0`, expected u32 at line 1 column 20"},
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"chat_model":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"mesh_models":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"summarization_threshold":1.5})", "invalid type: floating point `1.5`, expected usize at line 1 column 30"},
      {R"({"summarization_threshold":-2})", "invalid value: integer `-2`, expected usize at line 1 column 29"},
      {R"({"command_timeout_secs":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 27"},
      {R"({"autonomy_at":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 18"},
      {R"({"temperature":"hot"})", "invalid type: string \"hot\", expected f32 at line 1 column 20"},
      {R"({"paid_budget_usd":true})", "invalid type: boolean `true`, expected f64 at line 1 column 23"},
      {R"({"local_enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"api_keys":5})", "invalid type: integer `5`, expected struct ApiKeys at line 1 column 13"},
      {R"({"connectors":"x"})", "invalid type: string \"x\", expected struct Connectors at line 1 column 17"},
      {R"({"rate_limits":{"a:b":true}})", "invalid type: boolean `true`, expected struct RateLimit at line 1 column 26"},
      {R"({"connectors":{"imap_port":70000}})", "invalid value: integer `70000`, expected u16 at line 1 column 32"},
      {R"({"max_tokens":1,"max_tokens":1})", "duplicate field `max_tokens` at line 1 column 28"},
      {R"({"api_keys":{"openai":"a","openai":"b"}})", "duplicate field `openai` at line 1 column 34"},
      {R"({"rate_limits":{"x:y":{"rpm":1,"rpm":2}}})", "duplicate field `rpm` at line 1 column 36"},
      {R"("x")", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {array128, "invalid type: integer `0`, expected a string at line 1 column 2"},
  };
  for (const auto& [text, want] : cases) {
    auto read = settings_from_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), want) << text;
  }
}

TEST(SettingsText, DeepNestingIsRefused) {
  // Builds an object whose one unknown key holds the given number of arrays inside each other;
  // nested(2) gives {"unknown":[[]]}.
  auto nested = [](int arrays) {
    return R"({"unknown":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // Depth counts even though the value belongs to an unknown key and is thrown away: 100 arrays
  // inside the object pass, 200 do not.
  EXPECT_TRUE(settings_from_json(nested(100)));
  auto deep = settings_from_json(nested(200));
  ASSERT_FALSE(deep);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves the exact column open.
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.error();
}

TEST(SettingsText, FloatsInTheirShortestForms) {
  // The pairs sit on both sides of the change of notation: 1e-5 is still fixed while 1.5e-6 has an
  // exponent. 3.4028235e38 is the largest finite float.
  const std::pair<float, std::string> f32[] = {
      {0.3f, "0.3"},        {1.0f, "1.0"},   {0.0f, "0.0"},        {2.0f, "2.0"},
      {-0.5f, "-0.5"},      {1e16f, "1e16"}, {1e-7f, "1e-7"},      {1.5e-6f, "1.5e-6"},
      {1e-5f, "0.00001"},   {123456.7f, "123456.7"}, {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& [value, want] : f32) EXPECT_EQ(detail::format_f32(value), want) << want;

  AppSettings s = default_record();
  s.temperature = 0.3f;
  s.paid_budget_usd = 1e16;
  s.paid_daily_budget_usd = 0.1;
  s.pricey_usd_per_m = 5;
  s.pricey_tokens_per_m = 1e-7;
  // NaN and infinity are both written as null, in the text and in the value form alike.
  s.session_budget_usd = std::numeric_limits<double>::quiet_NaN();
  s.estimate_threshold_usd = std::numeric_limits<double>::infinity();
  auto text = settings_to_json(s);
  for (const char* part : {"\"temperature\":0.3,", "\"paid_budget_usd\":1e16,", "\"paid_daily_budget_usd\":0.1,",
                           "\"pricey_usd_per_m\":5.0,", "\"pricey_tokens_per_m\":1e-7,",
                           "\"session_budget_usd\":null,", "\"estimate_threshold_usd\":null,"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // Writing such a record succeeds, but reading it back does not, because null is no f64.
  auto back = settings_from_json(text);
  ASSERT_FALSE(back);
  // The first 37 characters end at the "l" of "line"; the column after it depends on the length of
  // everything written before the null.
  EXPECT_EQ(back.error().substr(0, 37), "invalid type: null, expected f64 at l");

  // The value form widens the float exactly and reads back to the same float.
  auto value = serialize_settings(s);
  EXPECT_EQ(json::dump(value["temperature"]), "0.30000001192092896");
  EXPECT_TRUE(value["session_budget_usd"].is_null());
  auto bad = settings_from_value(value);
  ASSERT_FALSE(bad);
  // The message has no line or column here, as a parsed value no longer knows its place in a text.
  EXPECT_EQ(bad.error(), "invalid type: null, expected f64");
  // Both nulls have to go before the record reads again; with only one replaced, the other would
  // still be refused.
  s.session_budget_usd = 0;
  s.estimate_threshold_usd = 0;
  auto good = settings_from_value(serialize_settings(s));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->temperature, 0.3f);
}

TEST(SettingsText, TextsMapsAndOlderKeys) {
  AppSettings s = default_record();
  s.system_prompt = std::string("a\nb\tc\"d\\e/\x01\x7f\b\f\r \xC3\xA9");
  s.hotkeys = {{"b", "2"}, {"a", "1"}};
  s.api_mode = "custom";
  s.custom_provider = "openai";
  s.selected_model = "gpt";
  auto text = settings_to_json(s);
  // The raw literals show the escapes as the writer spells them. The ordinary ones hold real
  // bytes, because 0x7F and the UTF-8 pair are expected unescaped.
  EXPECT_NE(text.find(R"("system_prompt":"a\nb\tc\"d\\e/\u0001)" "\x7f" R"(\b\f\r )" "\xC3\xA9\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("hotkeys":{"a":"1","b":"2"})"), std::string::npos);
  for (const char* older : {"api_mode", "custom_provider", "selected_model"})
    EXPECT_EQ(text.find(older), std::string::npos) << older;

  // The other half of the rule for older keys: they are still accepted on reading, and only the
  // writers leave them out.
  auto read = settings_from_json(R"({"api_mode":"custom","custom_provider":"x","selected_model":"y"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->api_mode, "custom");
  EXPECT_EQ(read->custom_provider, "x");
  EXPECT_EQ(read->selected_model, "y");
  EXPECT_FALSE(serialize_settings(*read).contains("api_mode"));
  // The value form sorts its keys, so "advisor_max_calls" comes first; the text form keeps the
  // declared order, which starts with routing_mode.
  EXPECT_EQ(serialize_settings(*read).begin().key(), "advisor_max_calls");
}

// The array form: element i is the key at position i, older keys at 51 to 53 included.
nlohmann::json array_form(const AppSettings& s) {
  // The parse has to keep the order of the text, because an element's position is all that
  // identifies its key in the array form.
  auto ordered = json::parse_ordered(settings_to_json(s));
  nlohmann::json arr = nlohmann::json::array();
  for (auto& [key, value] : ordered->items()) {
    // The text lacks the three older keys, so they are put back just before system_prompt. Counted
    // from 0 they land at 50, 51 and 52; without them, every later element would be read into the
    // wrong key.
    if (key == "system_prompt") {
      arr.push_back(s.api_mode);
      arr.push_back(s.custom_provider);
      arr.push_back(s.selected_model);
    }
    arr.push_back(json::to_free(value));
  }
  return arr;
}

TEST(SettingsArrayForm, ReadsByPosition) {
  AppSettings s = changed_record();
  s.api_mode = "a";
  s.custom_provider = "b";
  s.selected_model = "c";
  auto arr = array_form(s);
  ASSERT_EQ(arr.size(), kKeyCount);
  auto from_value = settings_from_value(arr);
  ASSERT_TRUE(from_value) << from_value.error();
  // Includes the three older keys, which the object forms do not write but the array carries by
  // position.
  EXPECT_EQ(*from_value, s);
  auto from_text = settings_from_json(json::dump(arr));
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, s);

  arr[51] = 5;  // custom_provider
  auto bad = settings_from_value(arr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string");

  arr[51] = "b";
  // One element too many. The value reader knows the size and reports 128, while the text reader
  // takes the elements it has keys for and calls the rest trailing characters.
  arr.push_back(true);
  auto long_value = settings_from_value(arr);
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error(), "invalid length 128, expected fewer elements in array");
  auto long_text = settings_from_json(json::dump(arr));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().substr(0, 19), "trailing characters");
}

TEST(SettingsValue, ReaderRules) {
  // The nested braces make an object with one key, not an array. The 50 is held as a signed
  // integer and still reads as a u32.
  auto only = settings_from_value(nlohmann::json{{"max_steps", 50}});
  ASSERT_TRUE(only);
  AppSettings want = default_record();
  want.max_steps = 50;
  want.settings_version = 0;
  EXPECT_EQ(*only, want);

  // With two bad values the error names answer_style, which comes first in the object. A
  // positional array may be shorter than its record but not longer: ten elements for nine provider
  // keys fail, and so do five for the four rate limits.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"max_steps":50.0})", "invalid type: floating point `50.0`, expected u32"},
      {R"({"max_steps":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_steps":"many"})", "invalid type: string \"many\", expected u32"},
      {R"({"answer_style":5,"max_steps":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"hotkeys":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"api_keys":["1","2","3","4","5","6","7","8","9","10"]})",
       "invalid length 10, expected fewer elements in array"},
      {R"({"rate_limits":{"x":[1,2,3,4,5]}})", "invalid length 5, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct AppSettings"},
      {"null", "invalid type: null, expected struct AppSettings"},
  };
  for (const auto& [text, err] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto read = settings_from_value(*value);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), err) << text;
  }

  auto mixed = settings_from_value(*json::parse(R"({"zz":[1,2,3],"language":"de",
      "rate_limits":{"x":{},"y":[10,20,30,40]},"hotkeys":{}})"));
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->language, "de");
  // Members missing from a rate limit read as 0, so an empty object is a valid entry and not an
  // error.
  EXPECT_EQ(mixed->rate_limits.at("x"), (RateLimit{0, 0, 0, 0}));
  EXPECT_EQ(mixed->rate_limits.at("y"), (RateLimit{10, 20, 30, 40}));
}

TEST(ApiKeysRecord, ReadersAndSlots) {
  // "google" is no key of this record and is skipped like any unknown key, without touching
  // gemini.
  auto keys = api_keys_from_json(R"({"openai":"k","google":"g"})");
  ASSERT_TRUE(keys);
  ApiKeys want_keys;
  want_keys.openai = "k";
  EXPECT_EQ(*keys, want_keys);
  auto two = api_keys_from_json(R"(["a","b"])");
  ASSERT_TRUE(two);
  ApiKeys want_two;
  want_two.openrouter = "a";
  want_two.openai = "b";
  EXPECT_EQ(*two, want_two);
  // A null is refused and not taken as an empty key, and a repeated provider is an error even
  // inside this small record.
  EXPECT_FALSE(api_keys_from_json(R"({"openai":null})"));
  EXPECT_FALSE(api_keys_from_json(R"({"openai":"a","openai":"b"})"));
  EXPECT_EQ(api_keys_from_json("5").error(), "invalid type: integer `5`, expected struct ApiKeys at line 1 column 1");

  ApiKeys k;
  k.mistral = "m";
  AppSettings s = default_record();
  s.api_keys = k;
  // Empty provider keys are written too, so the object has all nine members in declared order.
  EXPECT_NE(settings_to_json(s).find(
                R"("api_keys":{"openrouter":"","openai":"","anthropic":"","gemini":"","xai":"","cerebras":"","mistral":"m","github":"","higgsfield":""})"),
            std::string::npos);

  const std::pair<const char*, std::string ApiKeys::*> slots[] = {
      {"openrouter", &ApiKeys::openrouter}, {"openai", &ApiKeys::openai},
      {"anthropic", &ApiKeys::anthropic},   {"gemini", &ApiKeys::gemini},
      {"xai", &ApiKeys::xai},               {"cerebras", &ApiKeys::cerebras},
      {"mistral", &ApiKeys::mistral},       {"github", &ApiKeys::github},
      {"higgsfield", &ApiKeys::higgsfield},
  };
  // Compares addresses, not texts: most of the slots hold the same empty string, and a caller
  // needs the member itself in order to write through the pointer.
  for (const auto& [name, member] : slots) EXPECT_EQ(api_key_slot(k, name), &(k.*member)) << name;
  // Names must match exactly: other case, a trailing blank or an empty name finds no slot.
  for (const char* name : {"GitHub", "google", "", "openai "}) EXPECT_EQ(api_key_slot(k, name), nullptr) << name;
}

TEST(SettingsRecord, CloneSharesNothing) {
  AppSettings a = changed_record();
  AppSettings b = clone_settings(a);
  // Changes a list, a map and a nested record of the copy, the places where shared storage would
  // show, and then compares the source with a freshly built record.
  b.mesh_models.push_back("extra");
  b.hotkeys["c"] = "x";
  b.api_keys.openai = "changed";
  EXPECT_EQ(a, changed_record());
  EXPECT_NE(a, b);
}

TEST(SettingsJson, RepeatedKeysInMapSettingsKeepTheLastValue) {
  // In a map the keys are data, so a repeat overwrites the earlier entry: Ctrl+B replaces Ctrl+A,
  // and the second rpm of 2 replaces 1.
  auto read = settings_from_json(
      R"({"hotkeys":{"toggle":"Ctrl+A","toggle":"Ctrl+B"},"rate_limits":{"x:y":{"rpm":1},"x:y":{"rpm":2}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->hotkeys.at("toggle"), "Ctrl+B");
  EXPECT_EQ(read->rate_limits.at("x:y").rpm, 2u);
  // A record's own fields stay unique.
  EXPECT_FALSE(settings_from_json(R"({"hotkeys":{},"hotkeys":{}})"));
}

}  // namespace
}  // namespace velk::settings
