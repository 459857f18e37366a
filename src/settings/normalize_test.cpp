/*
 * Runs records through normalize_settings and compares the values that come out. Several tests are
 * tables: run() hands each JSON input to normalised(), which reads it over the default record,
 * normalises it with fixed outside checks and returns one key as JSON text. Others build an
 * AppSettings directly, for values JSON cannot carry such as NaN, or check the parsers on their
 * own. One test replaces the process-wide checks and sets them back to empty; the other calls pass
 * their checks as an argument.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "json/json.hpp"
#include "settings/settings.hpp"

namespace velk::settings {
namespace {

using Json = nlohmann::json;

// Outside checks with fixed answers, so the table does not depend on the data folder.
OutsideChecks test_checks() {
  OutsideChecks c;
  c.style_exists = [](std::string_view id) {
    return id == "short" || id == "normal" || id == "detailed" || id == "learning" ||
           id == "explaining" || id == "my-style";
  };
  c.toolset_known = [](std::string_view id) { return id == "web" || id == "python" || id == "docs"; };
  // hotkey_valid is left empty, so the shortcut cases run through valid_hotkey_text itself.
  return c;
}

// Reads `input` (an object over the default record), normalises it and returns the JSON value
// text of `key`.
std::string normalised(const std::string& input, const std::string& key) {
  // A missing settings_version is read as 0, so the version migrations run on table inputs as
  // well: an input of 80 for max_steps would come back as 200.
  auto read = settings_from_json(input);
  EXPECT_TRUE(read) << input << ": " << (read ? "" : read.error());
  if (!read) return "<unreadable>";
  auto value = serialize_settings(normalize_settings(*read, test_checks()));
  // The comparison is on JSON text, so the way a number is written counts too: 2.0 and 2 differ.
  return json::dump(value[key]);
}

// One table row: input is read and normalised, and the value stored under key must dump to exactly
// want, quotes and list brackets included.
struct Case {
  std::string input;  // JSON object text
  std::string key;
  std::string want;  // JSON text of the kept value
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(normalised(c.input, c.key), c.want) << c.input;
}

TEST(Normalize, DefaultRecordIsAFixedPoint) {
  EXPECT_EQ(normalize_settings(default_record(), test_checks()), default_record());
  auto empty = settings_from_json("{}");
  ASSERT_TRUE(empty);
  // An empty object reads as version 0, yet normalising it gives the default record: the
  // migrations raise the version and find no old value to replace among the defaults.
  EXPECT_EQ(empty->settings_version, 0u);
  EXPECT_EQ(normalize_settings(*empty, test_checks()), default_record());
}

// Normalising twice changes nothing more than normalising once, for records whose every text,
// number and list was set to random values (blanks, multi-byte characters, cut points on blanks).
TEST(Normalize, IsIdempotentOnRandomRecords) {
  std::mt19937 rng(1302);
  const Json base = serialize_settings(default_record());
  // The "-", "1" and "," let some texts get as far as the pair and list parsers; the blanks and
  // multi-byte characters put cuts and trims in awkward places.
  const std::vector<std::string> pieces = {" ", "  ", "a", "Z", "é", "日", "\t", "-", "1", "x ", " y", ":", ","};
  auto random_text = [&] {
    std::string out;
    // Up to 260 pieces, enough to pass the limits of 60, 120 and 200 characters; the 8000 of
    // system_prompt is out of reach.
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 260)(rng);
    for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
    return out;
  };
  // Takes itself as the argument self, because a lambda cannot name itself while its own type is
  // being deduced. It keeps each value's JSON type and changes only the content, so the record
  // keeps its shape.
  auto mutate = [&](Json& v, auto& self, int depth) -> void {
    if (depth > 3) return;
    if (v.is_string()) {
      v = random_text();
    } else if (v.is_number_unsigned()) {
      // Mostly small numbers; about one in five is a full 32-bit value, to hit the upper clamps.
      v = static_cast<std::uint64_t>(rng() % 5 == 0 ? rng() : rng() % 300);
    } else if (v.is_number_integer()) {
      // Reached only by signed numbers: is_number_integer is true for unsigned ones too, so the
      // unsigned branch must stay first. Gives -300 to 299.
      v = static_cast<std::int64_t>(rng() % 600) - 300;
    } else if (v.is_number_float()) {
      v = static_cast<double>(rng() % 4000) / 7.0 - 100.0;
    } else if (v.is_boolean()) {
      v = rng() % 2 == 0;
    } else if (v.is_array()) {
      if (v.empty() || v[0].is_string()) {
        Json list = Json::array();
        for (std::size_t i = rng() % 5; i > 0; --i) list.push_back(random_text());
        v = list;
      }
    } else if (v.is_object()) {
      for (auto& [key, member] : v.items()) self(member, self, depth + 1);
    }
  };
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    Json record = base;
    for (auto& [key, value] : record.items()) {
      // About two in three keys stay at their defaults, so a record mixes plain and random values.
      // The version is left at the current one, which keeps the version migrations out of this
      // test.
      if (key == "settings_version" || rng() % 3 != 0) continue;
      mutate(value, mutate, 0);
    }
    auto read = settings_from_json(json::dump(record));
    // A random value may not be readable as a setting; such rounds are skipped, and the count at
    // the end makes sure that enough were checked.
    if (!read) continue;
    ++checked;
    const AppSettings once = normalize_settings(*read, test_checks());
    const AppSettings twice = normalize_settings(once, test_checks());
    ASSERT_EQ(json::dump(serialize_settings(twice)), json::dump(serialize_settings(once))) << json::dump(record);
  }
  EXPECT_GT(checked, 100);
}

// Each text is one character too long and has a blank exactly at the limit: 119 letters, a blank
// and "x" make 121, the cut at 120 ends on the blank, and the second trim leaves 119.
TEST(Normalize, CutTextsEndWithoutBlanks) {
  run({
      {R"({"user_name":")" + std::string(59, 'a') + R"( b"})", "user_name", "\"" + std::string(59, 'a') + "\""},
      {R"({"preferred_model":")" + std::string(119, 'm') + R"( x"})", "preferred_model", "\"" + std::string(119, 'm') + "\""},
      {R"({"swarm_worker_model":")" + std::string(199, 'w') + R"( x"})", "swarm_worker_model",
       "\"" + std::string(199, 'w') + "\""},
  });
}

// Words are matched exactly, so "Auto", "DE" and "Normal" count as unknown. "Normal" comes out as
// "normal" through the fallback, not by lower-casing; "github" is refused as a paid provider
// although free_providers_off accepts it.
TEST(Normalize, WordSets) {
  run({
      {R"({"routing_mode":"Auto"})", "routing_mode", R"("auto")"},
      {R"({"routing_mode":"cloud"})", "routing_mode", R"("auto")"},
      {R"({"routing_mode":"local"})", "routing_mode", R"("local")"},
      {R"({"chat_effort":"ultra"})", "chat_effort", R"("ultra")"},
      {R"({"chat_effort":"max"})", "chat_effort", R"("high")"},
      {R"({"paid_provider":"github"})", "paid_provider", R"("openrouter")"},
      {R"({"paid_provider":"cerebras"})", "paid_provider", R"("cerebras")"},
      {R"({"ai_source":"VELK"})", "ai_source", R"("")"},
      {R"({"ai_source":"velk"})", "ai_source", R"("velk")"},
      {R"({"model_policy":"Both"})", "model_policy", R"("restricted")"},
      {R"({"model_policy":"unrestricted"})", "model_policy", R"("unrestricted")"},
      {R"({"reasoning_effort":"xhigh"})", "reasoning_effort", R"("medium")"},
      {R"({"language":"DE"})", "language", R"("auto")"},
      {R"({"language":"zh"})", "language", R"("zh")"},
      {R"({"ui_theme":"blue"})", "ui_theme", R"("system")"},
      {R"({"ui_theme":"dark"})", "ui_theme", R"("dark")"},
      {R"({"autonomy":"wild"})", "autonomy", R"("balanced")"},
      {R"({"autonomy":"careful"})", "autonomy", R"("careful")"},
      {R"({"advisor_mode":"always"})", "advisor_mode", R"("off")"},
      {R"({"advisor_mode":"problems"})", "advisor_mode", R"("problems")"},
      {R"({"desktop_stream":"vnc"})", "desktop_stream", R"("auto")"},
      {R"({"desktop_stream":"classic"})", "desktop_stream", R"("classic")"},
      {R"({"sandbox_engine":"docker"})", "sandbox_engine", R"("auto")"},
      {R"({"sandbox_engine":"wsl"})", "sandbox_engine", R"("wsl")"},
      {R"({"answer_style":"Normal"})", "answer_style", R"("normal")"},
      {R"({"answer_style":"gone-style"})", "answer_style", R"("normal")"},
      {R"({"answer_style":"my-style"})", "answer_style", R"("my-style")"},
  });
}

// Some rows sit on a limit and just beyond it: 1999 becomes 2000 while 2000 stays. A 0 that is
// allowed, as for mesh_max_temp or max_steps, has its own row. task_token_limit and away_minutes
// have no rule and must come back unchanged.
TEST(Normalize, NumberClamps) {
  run({
      {R"({"temperature":7})", "temperature", "2.0"},
      {R"({"temperature":-1})", "temperature", "0.0"},
      {R"({"temperature":1e300})", "temperature", "2.0"},  // beyond f32: infinite, then clamped
      {R"({"max_tokens":10})", "max_tokens", "256"},
      {R"({"max_tokens":100000})", "max_tokens", "64000"},
      {R"({"local_unload_min":0})", "local_unload_min", "0"},
      {R"({"local_unload_min":5000})", "local_unload_min", "1440"},
      {R"({"paid_budget_usd":-5})", "paid_budget_usd", "0.0"},
      {R"({"paid_budget_usd":250000})", "paid_budget_usd", "100000.0"},
      {R"({"paid_daily_budget_usd":250000})", "paid_daily_budget_usd", "100000.0"},
      {R"({"session_budget_usd":-1})", "session_budget_usd", "0.0"},
      {R"({"pricey_usd_per_m":5000})", "pricey_usd_per_m", "1000.0"},
      {R"({"pricey_usd_per_m":-5})", "pricey_usd_per_m", "0.0"},
      {R"({"pricey_tokens_per_m":2e6})", "pricey_tokens_per_m", "1000000.0"},
      {R"({"openrouter_max_price_factor":101})", "openrouter_max_price_factor", "100.0"},
      {R"({"estimate_threshold_usd":150})", "estimate_threshold_usd", "100.0"},
      {R"({"estimate_threshold_usd":-1})", "estimate_threshold_usd", "0.0"},
      {R"({"mesh_slots":0})", "mesh_slots", "1"},
      {R"({"mesh_slots":20})", "mesh_slots", "8"},
      {R"({"mesh_max_temp":0})", "mesh_max_temp", "0"},
      {R"({"mesh_max_temp":40})", "mesh_max_temp", "60"},
      {R"({"mesh_max_temp":120})", "mesh_max_temp", "95"},
      {R"({"history_token_budget":100})", "history_token_budget", "500"},
      {R"({"history_token_budget":70000})", "history_token_budget", "64000"},
      {R"({"history_max_messages":1})", "history_max_messages", "2"},
      {R"({"history_max_messages":500})", "history_max_messages", "100"},
      {R"({"max_steps":5000})", "max_steps", "1000"},
      {R"({"max_steps":0})", "max_steps", "0"},
      {R"({"command_timeout_secs":0})", "command_timeout_secs", "5"},
      {R"({"command_timeout_secs":9999})", "command_timeout_secs", "3600"},
      {R"({"summarization_threshold":2000})", "summarization_threshold", "2000"},
      {R"({"summarization_threshold":1999})", "summarization_threshold", "2000"},
      {R"({"summarization_threshold":300000})", "summarization_threshold", "200000"},
      {R"({"verification_cycles":9})", "verification_cycles", "5"},
      {R"({"review_count":4})", "review_count", "3"},
      {R"({"memory_upkeep_days":91})", "memory_upkeep_days", "90"},
      {R"({"phone_confirm_grant_mins":2000})", "phone_confirm_grant_mins", "1440"},
      {R"({"announce_secs":11})", "announce_secs", "10"},
      {R"({"research_sources":0})", "research_sources", "3"},
      {R"({"research_sources":2})", "research_sources", "3"},
      {R"({"research_sources":21})", "research_sources", "20"},
      {R"({"subagents_max":0})", "subagents_max", "0"},
      {R"({"subagents_max":9})", "subagents_max", "8"},
      {R"({"swarm_max_workers":0})", "swarm_max_workers", "1"},
      {R"({"swarm_max_workers":9})", "swarm_max_workers", "8"},
      {R"({"advisor_max_calls":0})", "advisor_max_calls", "0"},
      {R"({"advisor_max_calls":11})", "advisor_max_calls", "10"},
      {R"({"task_token_limit":4000000000})", "task_token_limit", "4000000000"},
      {R"({"away_minutes":100000})", "away_minutes", "100000"},
      {R"({"rate_limits":{"a:b":{"rpm":500000,"tpm":2000000000,"rpd":20000000,"tpd":1000000000000000}}})",
       "rate_limits", R"({"a:b":{"rpd":10000000,"rpm":100000,"tpd":1000000000000000,"tpm":1000000000}})"},
      {R"({"rate_limits":{"openrouter":{"rpm":1},"ok:1":{}}})", "rate_limits",
       R"({"ok:1":{"rpd":0,"rpm":0,"tpd":0,"tpm":0}})"},
  });
}

// Set in the record directly, as JSON has no NaN or infinity. Infinity takes the fallback like NaN
// instead of the maximum: pricey_tokens_per_m ends at 0 and not at 1000000, estimate_threshold_usd
// at 0.5 and not at 100.
TEST(Normalize, NonFiniteFloatsTakeTheirFallbacks) {
  AppSettings s = default_record();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  s.paid_budget_usd = nan;
  s.paid_daily_budget_usd = inf;
  s.session_budget_usd = -inf;
  s.pricey_usd_per_m = nan;
  s.pricey_tokens_per_m = inf;
  s.openrouter_max_price_factor = nan;
  s.estimate_threshold_usd = inf;
  s.temperature = std::numeric_limits<float>::quiet_NaN();
  auto n = normalize_settings(s, test_checks());
  EXPECT_EQ(n.paid_budget_usd, 0.0);
  EXPECT_EQ(n.paid_daily_budget_usd, 0.0);
  EXPECT_EQ(n.session_budget_usd, 0.0);
  EXPECT_EQ(n.pricey_usd_per_m, 1.0);
  EXPECT_EQ(n.pricey_tokens_per_m, 0.0);
  EXPECT_EQ(n.openrouter_max_price_factor, 3.0);
  EXPECT_EQ(n.estimate_threshold_usd, 0.5);
  EXPECT_EQ(n.temperature, 0.3f);
}

// Shows which texts are trimmed and which stay as typed. local_model loses its blanks, free_model
// keeps them unless it holds nothing else, and system_prompt, chat_model and memory_vault_path are
// not trimmed. "+-5" fails as hours because a lone plus is no number, and "300-5" fails as bands
// because the parser stops above 255.
TEST(Normalize, Texts) {
  const std::string seventy(70, 'x');
  std::string long_prompt;
  // 8001 characters are 16002 bytes. The kept 8000 characters are the first 16000 bytes, so a
  // limit counted in bytes would fail the row.
  for (int i = 0; i < 8001; ++i) long_prompt += "\xC3\xA9";  // é, two bytes each
  run({
      {R"({"free_model":"   "})", "free_model", R"("auto")"},
      {R"({"free_model":" m "})", "free_model", R"(" m ")"},
      {R"({"local_model":" llama "})", "local_model", R"("llama")"},
      {R"({"paid_model":"\tgpt\n"})", "paid_model", R"("gpt")"},
      {R"({"user_name":"  )" + seventy + R"(  "})", "user_name", "\"" + std::string(60, 'x') + "\""},
      {R"({"user_name":"\u00a0Ada\u3000"})", "user_name", R"("Ada")"},
      {R"({"workspace_path":"  \"C:\\Work\"  "})", "workspace_path", R"("C:\\Work")"},
      {R"({"preferred_model":" )" + std::string(130, 'p') + R"( "})", "preferred_model",
       "\"" + std::string(120, 'p') + "\""},
      {R"({"swarm_worker_model":" )" + std::string(210, 'w') + R"("})", "swarm_worker_model",
       "\"" + std::string(200, 'w') + "\""},
      {R"({"system_prompt":")" + long_prompt + R"("})", "system_prompt",
       "\"" + long_prompt.substr(0, 16000) + "\""},
      {R"({"system_prompt":"  keep blanks  "})", "system_prompt", R"("  keep blanks  ")"},
      {R"({"mesh_hours":"22-7"})", "mesh_hours", R"("22-7")"},
      {R"({"mesh_hours":" 07 - 19 "})", "mesh_hours", R"("7-19")"},
      {R"({"mesh_hours":"+9-+17"})", "mesh_hours", R"("9-17")"},
      {R"({"mesh_hours":"8-8"})", "mesh_hours", R"("")"},
      {R"({"mesh_hours":"9-24"})", "mesh_hours", R"("")"},
      {R"({"mesh_hours":"night"})", "mesh_hours", R"("")"},
      {R"({"mesh_hours":"-5"})", "mesh_hours", R"("")"},
      {R"({"mesh_hours":"+-5"})", "mesh_hours", R"("")"},
      {R"({"route_bands":"2-6"})", "route_bands", R"("2-6")"},
      {R"({"route_bands":" 2 - 6 "})", "route_bands", R"("2-6")"},
      {R"({"route_bands":"+2-+6"})", "route_bands", R"("2-6")"},
      {R"({"route_bands":"+2-09"})", "route_bands", R"("2-9")"},
      {R"({"route_bands":"0-5"})", "route_bands", R"("3-7")"},
      {R"({"route_bands":"5-3"})", "route_bands", R"("3-7")"},
      {R"({"route_bands":"3-10"})", "route_bands", R"("3-7")"},
      {R"({"route_bands":"3"})", "route_bands", R"("3-7")"},
      {R"({"route_bands":"300-5"})", "route_bands", R"("3-7")"},
      {R"({"desktop_resolution":"1920x1080"})", "desktop_resolution", R"("1920x1080")"},
      {R"({"desktop_resolution":" 1920x1080"})", "desktop_resolution", R"(" 1920x1080")"},
      {R"({"desktop_resolution":"1920x1081"})", "desktop_resolution", R"("auto")"},
      {R"({"desktop_resolution":"800x600"})", "desktop_resolution", R"("auto")"},
      {R"({"desktop_resolution":"big"})", "desktop_resolution", R"("auto")"},
      {R"({"model_source":"shared"})", "model_source", R"("shared")"},
      {R"({"model_source":"paid, local ,local"})", "model_source", R"("local,paid")"},
      {R"({"model_source":"paid,free,shared,local"})", "model_source", R"("all")"},
      {R"({"model_source":"cloud"})", "model_source", R"("all")"},
      {R"({"chat_model":"  x "})", "chat_model", R"("  x ")"},
      {R"({"memory_vault_path":" p "})", "memory_vault_path", R"(" p ")"},
  });
}

// The lists differ in how they treat repeats: the provider lists drop only a repeat of the last
// kept entry, sandbox_tools drops it anywhere. use_cases and hotkeys have no rule and keep empty
// and padded entries. Of the eight shortcuts the first four valid ones stay; "Alt+Shift+Q" is
// valid but comes fifth.
TEST(Normalize, Lists) {
  // One byte over the 60 a provider entry may have, so it is dropped, not cut.
  const std::string long_entry(61, 'n');
  run({
      {R"({"mesh_models":["a"," ",""," b "]})", "mesh_models", R"(["a"," b "])"},
      {R"({"openrouter_ignore":[" a ","a","","b","a"]})", "openrouter_ignore", R"(["a","b","a"])"},
      {R"({"openrouter_order":[" ",")" + long_entry + R"(","p","p"]})", "openrouter_order", R"(["p"])"},
      {R"({"private_paid":["x","y","x"]})", "private_paid", R"(["x","y","x"])"},
      {R"({"free_providers_off":["gemini","openai","Gemini","gemini"]})", "free_providers_off",
       R"(["gemini"])"},
      {R"({"free_providers_off":[" github","mistral","cerebras","openrouter"]})", "free_providers_off",
       R"(["github","mistral","cerebras","openrouter"])"},
      {R"({"free_providers_off":["Mistral","nonsense","GEMINI "]})", "free_providers_off", R"(["mistral","gemini"])"},
      {R"({"sandbox_tools":["web","nope"," web ","python"]})", "sandbox_tools", R"(["web","python"])"},
      {R"({"file_blacklist":["  .EXE ",""," ","\u00c9.X"]})", "file_blacklist", "[\".exe\",\"\xC3\xA9.x\"]"},
      {R"({"stop_shortcuts":["Ctrl+S","Ctrl+Alt+Pause","x","Strg+Umschalt+F5","Win+Alt+1",
          "ctrl + shift + esc","Meta+Super+A","Alt+Shift+Q"]})",
       "stop_shortcuts", R"(["Ctrl+Alt+Pause","Strg+Umschalt+F5","Win+Alt+1","ctrl + shift + esc"])"},
      {R"({"use_cases":["", " x "]})", "use_cases", R"([""," x "])"},
      {R"({"hotkeys":{"b":" x ","a":""}})", "hotkeys", R"({"a":"","b":" x "})"},
  });
}

// "Ctrl+Ctrl+S" fails because one modifier given twice counts once, "Ctrl+Alt" because it has no
// key, "Ctrl+Alt+S+T" because it has two, and "Ctrl+Alt+Tab" because tab is not among the named
// keys. F1 to F24 are the accepted function keys, hence the rows for F0, F24 and F25.
TEST(Normalize, HotkeyTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"Ctrl+Alt+Pause", true},   {"Ctrl+Alt+Shift+S", true}, {"ctrl+alt+s", true},
      {"Control+Win+F5", true},   {"Alt+Shift+F24", true},    {"Alt+Shift+F25", false},
      {"Alt+Shift+F0", false},    {"Ctrl+Ctrl+S", false},     {"Ctrl+S", false},
      {"Shift+F1", false},        {"Ctrl+Alt", false},        {"Ctrl+Alt+S+T", false},
      {"Ctrl+Alt+Tab", false},    {"Ctrl+Alt+Entf", true},    {"Strg+Alt+Einfg", true},
      {"Ctrl+Alt+Space", true},   {"Alt+Meta+Backspace", true}, {"Alt+Super+ScrollLock", true},
      {" Ctrl + Alt + 9 ", true}, {"Ctrl++Alt+Pause", true},  {"", false},
      {"Ctrl+Alt+Break", true},   {"Ctrl+Alt+Pos1", true},    {"Ctrl+Alt+Fx", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_hotkey_text(text), valid) << text;
}

// Puts the same six old values under each version and shows which steps still apply. From version
// 2 the 80 steps stay, from 3 the resolution, from 4 the verification cycles and from 5 the rest.
// A missing version equals 0, and version 9 comes out as 5 with its values untouched.
TEST(Normalize, Migrations) {
  const std::string old_values =
      R"("max_steps":80,"desktop_resolution":"1600x900","verification_cycles":3,)"
      R"("summarization_threshold":12000,"history_token_budget":4000,"history_max_messages":12)";
  struct Row {
    std::string version;  // JSON member or empty (missing key)
    std::uint32_t max_steps;
    std::string resolution;
    std::uint32_t verification;
    std::uint64_t summarization;
    std::uint32_t history_tokens;
    std::uint32_t history_messages;
  };
  const Row rows[] = {
      {"", 200, "auto", 0, 120000, 10000, 20},
      {R"("settings_version":0,)", 200, "auto", 0, 120000, 10000, 20},
      {R"("settings_version":1,)", 200, "auto", 0, 120000, 10000, 20},
      {R"("settings_version":2,)", 80, "auto", 0, 120000, 10000, 20},
      {R"("settings_version":3,)", 80, "1600x900", 0, 120000, 10000, 20},
      {R"("settings_version":4,)", 80, "1600x900", 3, 120000, 10000, 20},
      {R"("settings_version":5,)", 80, "1600x900", 3, 12000, 4000, 12},
      {R"("settings_version":9,)", 80, "1600x900", 3, 12000, 4000, 12},
  };
  for (const auto& r : rows) {
    auto read = settings_from_json("{" + r.version + old_values + "}");
    ASSERT_TRUE(read) << read.error();
    auto n = normalize_settings(*read, test_checks());
    SCOPED_TRACE(r.version);
    EXPECT_EQ(n.max_steps, r.max_steps);
    EXPECT_EQ(n.desktop_resolution, r.resolution);
    EXPECT_EQ(n.verification_cycles, r.verification);
    EXPECT_EQ(std::uint64_t(n.summarization_threshold), r.summarization);
    EXPECT_EQ(n.history_token_budget, r.history_tokens);
    EXPECT_EQ(n.history_max_messages, r.history_messages);
    EXPECT_EQ(n.settings_version, 5u);
  }
}

// The rows start from a record in the old "custom" mode. The first two differ in the slash:
// "claude-x" gets the provider put in front, "org/gpt" does not. A local model already set beats
// the older one. A blank model or a provider the migration does not handle changes no routing, but
// the old keys are cleared there as well.
TEST(Normalize, OlderProviderScheme) {
  struct Row {
    std::string input;
    std::string routing_mode, paid_provider, paid_model, local_model;
    bool paid_enabled;
  };
  const Row rows[] = {
      {R"({"api_mode":"custom","custom_provider":"anthropic","selected_model":"  claude-x  "})",
       "paid", "anthropic", "anthropic/claude-x", "", true},
      {R"({"api_mode":"custom","custom_provider":"openai","selected_model":"org/gpt"})",
       "paid", "openai", "org/gpt", "", true},
      {R"({"api_mode":"custom","custom_provider":"openrouter","selected_model":"gpt"})",
       "paid", "openrouter", "gpt", "", true},
      {R"({"api_mode":"custom","custom_provider":"ollama","selected_model":"qwen","local_model":"llama"})",
       "local", "openrouter", "", "llama", false},
      {R"({"api_mode":"custom","custom_provider":"ollama","selected_model":" qwen "})",
       "local", "openrouter", "", "qwen", false},
      {R"({"api_mode":"custom","custom_provider":"openai","selected_model":"  "})",
       "auto", "openrouter", "", "", false},
      {R"({"api_mode":"custom","custom_provider":"mistral","selected_model":"m"})",
       "auto", "openrouter", "", "", false},
  };
  for (const auto& r : rows) {
    auto read = settings_from_json(r.input);
    ASSERT_TRUE(read) << read.error();
    auto n = normalize_settings(*read, test_checks());
    SCOPED_TRACE(r.input);
    EXPECT_EQ(n.routing_mode, r.routing_mode);
    EXPECT_EQ(n.paid_provider, r.paid_provider);
    EXPECT_EQ(n.paid_model, r.paid_model);
    EXPECT_EQ(n.local_model, r.local_model);
    EXPECT_EQ(n.paid_enabled, r.paid_enabled);
    EXPECT_EQ(n.api_mode, "");
    EXPECT_EQ(n.custom_provider, "");
    EXPECT_EQ(n.selected_model, "");
  }
  // Another mode leaves the older keys as read; the next write drops them.
  auto simple = settings_from_json(R"({"api_mode":"simple","custom_provider":"openai","selected_model":"x"})");
  ASSERT_TRUE(simple);
  auto n = normalize_settings(*simple, test_checks());
  // The migration acts on "custom" alone, so here it returns before the clearing step.
  EXPECT_EQ(n.api_mode, "simple");
  EXPECT_EQ(n.selected_model, "x");
  EXPECT_EQ(n.routing_mode, "auto");
  EXPECT_EQ(settings_to_json(n).find("api_mode"), std::string::npos);
}

// With the check empty the default one runs on the trimmed id: " future-set " stays as
// "future-set", the empty id goes, and the second "web" goes as a repeat.
TEST(Normalize, UnwiredToolsetCheckKeepsEveryId) {
  OutsideChecks checks = test_checks();
  checks.toolset_known = nullptr;
  AppSettings s = default_record();
  s.sandbox_tools = {"web", " future-set ", "", "web"};
  EXPECT_EQ(normalize_settings(s, checks).sandbox_tools,
            (std::vector<std::string>{"web", "future-set"}));
}

// The canonical text drops repeats and empty items and puts local first even if it was typed last;
// naming all four sources, or nothing usable, gives "all". "SHARED" and "local;free" show that
// case and separator must match exactly. For "all" the list is empty, so a caller must read an
// empty list as every source.
TEST(ModelSources, CanonicalFormAndList) {
  const std::tuple<const char*, const char*, std::vector<std::string>> cases[] = {
      {"", "all", {}},
      {"all", "all", {}},
      {"SHARED", "all", {}},
      {"shared", "shared", {"shared"}},
      {"paid, local", "local,paid", {"local", "paid"}},
      {"paid,local,paid", "local,paid", {"local", "paid"}},
      {"shared, local", "local,shared", {"local", "shared"}},
      {"paid,shared,free,local,free", "all", {}},
      {"local,,free", "local,free", {"local", "free"}},
      {"local;free", "all", {}},
  };
  for (const auto& [in, canonical, list] : cases) {
    EXPECT_EQ(normalize_sources(in), canonical) << in;
    EXPECT_EQ(parse_list_value(in), list) << in;
  }
  // comma_items splits and does nothing else: empty items and blanks stay, and an empty text still
  // gives one empty item.
  EXPECT_EQ(comma_items("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(comma_items(""), (std::vector<std::string>{""}));
  EXPECT_EQ(comma_items(" a "), (std::vector<std::string>{" a "}));
}

// Goes through the one-argument normalize_settings, which takes its checks from the process-wide
// set instead of from the caller.
TEST(Normalize, ProcessWideChecksAreUsed) {
  OutsideChecks checks;
  checks.toolset_known = [](std::string_view id) { return id == "docs"; };
  checks.style_exists = [](std::string_view id) { return id == "normal" || id == "house"; };
  set_outside_checks(checks);
  AppSettings s = default_record();
  // "web" would pass the default check, so its removal shows that the installed one was asked.
  s.sandbox_tools = {"web", "docs"};
  s.answer_style = "house";
  auto n = normalize_settings(s);
  // Emptied again before the expectations, so the installed checks do not leak into later tests in
  // the same process.
  set_outside_checks({});
  EXPECT_EQ(n.sandbox_tools, (std::vector<std::string>{"docs"}));
  EXPECT_EQ(n.answer_style, "house");
}

}  // namespace
}  // namespace velk::settings
