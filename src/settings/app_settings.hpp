/*
 * Defines the settings record and its nested records as plain structs, each paired with a fields()
 * template that hands every member to a visitor under its key name. Code that works key by key
 * passes a visitor instead of keeping its own list of keys. The same template serves reading and
 * writing: a const record gives the visitor const members, a mutable one gives members it can
 * assign to. The constants and is_read_only_key describe the same key list, so they have to change
 * together with it.
 */
#pragma once
// The one record of the user's settings and the records nested in it.
//
// Field order is the record's declaration order: the order in which the text writer writes the
// keys and in which the array form is read. Member initializers hold the default of every key,
// with one exception: `settings_version` starts at 0 here, because a stored record without that
// key predates it and must pass every migration of the normalisation. `default_record()`
// (settings.hpp) is this record with `settings_version` 5.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velk::settings {

// An unsigned 64-bit count that the record's readers name "usize" in their errors. Converts to
// and from std::uint64_t, so it reads and assigns like a plain number.
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  // Left implicit on purpose of use: a member can be initialised straight from a number, as
  // summarization_threshold is with 120000. A negative value converts without an error and wraps,
  // so -1 becomes 18446744073709551615; a reader has to reject it before it gets here.
  constexpr Usize(std::uint64_t v) : value(v) {}
  // Equality relies on this conversion too. Usize declares no operator== of its own, so the
  // record's defaulted comparison compares two of them as plain numbers.
  constexpr operator std::uint64_t() const { return value; }
};

// The user's own provider keys (secrets; they live only in the vault).
struct ApiKeys {
  std::string openrouter;
  std::string openai;
  std::string anthropic;
  std::string gemini;
  std::string xai;
  std::string cerebras;
  std::string mistral;
  std::string github;
  std::string higgsfield;

  // Static, so it takes no part in the comparison below and is not one of the visited keys.
  static constexpr std::string_view json_name = "ApiKeys";
  bool operator==(const ApiKeys&) const = default;
};

// The constraint lets the overloads of fields() share one name and signature, since each accepts
// just its own record, const or not. The visitor is taken by lvalue reference, so it can gather
// state across the calls, but a temporary lambda can't be passed; it needs a name first.
template <class V, class T>
  requires std::is_same_v<std::remove_const_t<T>, ApiKeys>
void fields(V& v, T& k) {
  v("openrouter", k.openrouter);
  v("openai", k.openai);
  v("anthropic", k.anthropic);
  v("gemini", k.gemini);
  v("xai", k.xai);
  v("cerebras", k.cerebras);
  v("mistral", k.mistral);
  v("github", k.github);
  v("higgsfield", k.higgsfield);
}

// The mail and calendar connector settings; the two passwords are secrets.
struct Connectors {
  bool mail_enabled = false;
  std::string mail_address;
  std::string mail_user;
  std::string mail_password;
  std::string imap_host;
  // Sixteen bits hold 0 to 65535. A reader has to check the range before it narrows a parsed
  // number, because 70000 would otherwise turn into 4464.
  std::uint16_t imap_port = 0;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  bool calendar_enabled = false;
  std::string caldav_url;
  std::string calendar_user;
  std::string calendar_password;
  std::string ics_url;
  bool github_mcp = false;

  static constexpr std::string_view json_name = "Connectors";
  bool operator==(const Connectors&) const = default;
};

template <class V, class T>
  requires std::is_same_v<std::remove_const_t<T>, Connectors>
void fields(V& v, T& c) {
  // These calls follow the member order above. Swapping two of them changes the visiting order
  // without any compile error, and with it the order of the written keys.
  v("mail_enabled", c.mail_enabled);
  v("mail_address", c.mail_address);
  v("mail_user", c.mail_user);
  v("mail_password", c.mail_password);
  v("imap_host", c.imap_host);
  v("imap_port", c.imap_port);
  v("smtp_host", c.smtp_host);
  v("smtp_port", c.smtp_port);
  v("calendar_enabled", c.calendar_enabled);
  v("caldav_url", c.caldav_url);
  v("calendar_user", c.calendar_user);
  v("calendar_password", c.calendar_password);
  v("ics_url", c.ics_url);
  v("github_mcp", c.github_mcp);
}

// The user's own limits for one limit row of the router; 0 means no limit.
struct RateLimit {
  std::uint32_t rpm = 0;
  // The two token-side fields, tpm and tpd, are 64 bits wide and can pass 4294967295, while rpm
  // and rpd are 32 bits. A visitor therefore meets both widths within this one small record.
  std::uint64_t tpm = 0;
  std::uint32_t rpd = 0;
  std::uint64_t tpd = 0;

  static constexpr std::string_view json_name = "RateLimit";
  bool operator==(const RateLimit&) const = default;
};

template <class V, class T>
  requires std::is_same_v<std::remove_const_t<T>, RateLimit>
void fields(V& v, T& r) {
  v("rpm", r.rpm);
  v("tpm", r.tpm);
  v("rpd", r.rpd);
  v("tpd", r.tpd);
}

// A new setting needs several edits in step: the member with its default, a call at the same
// position in fields(), and higher values for kKeyCount and, if writers emit it, kWrittenKeyCount.
// Inserting one in the middle moves the position of each later key. The struct holds whatever its
// member types can hold; the ranges and options in the catalogue are not applied here.
struct AppSettings {
  // Models, providers and paid use (positions 1 to 24).
  std::string routing_mode = "auto";
  std::string chat_model;
  std::string chat_effort = "high";
  ApiKeys api_keys;
  std::string ollama_base_url = "http://localhost:11434";
  std::string local_model;
  bool local_enabled = true;
  std::uint32_t local_unload_min = 5;
  bool auto_model_updates = true;
  std::string free_model = "auto";
  bool auto_failover = true;
  bool auto_model = true;
  // The one float among the fractional settings, which are otherwise double. Widened to double
  // before printing, 0.3f comes out as 0.30000001192092896, so a writer that wants the text 0.3
  // has to format it as a float.
  float temperature = 0.3f;
  std::uint32_t max_tokens = 4096;
  bool paid_enabled = false;
  std::string paid_provider = "openrouter";
  std::string paid_model;
  double paid_budget_usd = 0.0;
  double paid_daily_budget_usd = 0.0;
  double pricey_usd_per_m = 1.0;
  double pricey_tokens_per_m = 0.0;
  std::string ai_source;
  std::string model_source = "all";
  std::string model_policy = "restricted";
  // Shared network, routing tuning, limits and older keys (positions 25 to 54).
  bool mesh_use = false;
  bool mesh_verified_only = true;
  bool mesh_offer = false;
  std::vector<std::string> mesh_models;
  bool mesh_idle_only = true;
  std::uint32_t mesh_slots = 1;
  std::string mesh_hours;
  bool mesh_ac_only = true;
  std::uint32_t mesh_max_temp = 83;
  double session_budget_usd = 0.0;
  bool openrouter_cheapest = true;
  double openrouter_max_price_factor = 3.0;
  std::vector<std::string> openrouter_ignore;
  std::vector<std::string> openrouter_order;
  bool avoid_training = false;
  bool native_tools = true;
  double estimate_threshold_usd = 0.5;
  // Plain text rather than two numbers. The catalogue offers 2-6, 3-7, 4-8 and 3-9 for it.
  std::string route_bands = "3-7";
  bool route_judge = true;
  bool route_sticky = true;
  std::vector<std::string> private_paid;
  std::string reasoning_effort = "medium";
  std::uint32_t history_token_budget = 10000;
  std::uint32_t history_max_messages = 20;
  std::vector<std::string> free_providers_off;
  // The map's values are records themselves, so a visitor has to handle a map of RateLimit and
  // call fields() on each value. std::map iterates in key order, which keeps the output
  // independent of the order in which rows were added.
  std::map<std::string, RateLimit> rate_limits;
  std::string api_mode;         // older form, read only
  std::string custom_provider;  // older form, read only
  std::string selected_model;   // older form, read only
  std::string system_prompt;
  // Agent, limits, memory, desktop, safety and interface (positions 55 to 127).
  std::uint32_t max_steps = 200;
  std::uint32_t task_token_limit = 1000000;
  std::uint64_t command_timeout_secs = 180;
  // Wrapped in Usize so that a visitor can tell it by type from command_timeout_secs, which is a
  // bare 64-bit number. Changing it to std::uint64_t would still compile here but lose that
  // distinction.
  Usize summarization_threshold = 120000;
  std::uint32_t verification_cycles = 0;
  bool close_to_tray = true;
  std::uint32_t review_count = 0;
  std::string answer_style = "normal";
  bool auto_install = true;
  std::string preferred_model;
  std::string memory_vault_path;
  std::uint32_t memory_upkeep_days = 7;
  bool learned_hint = true;
  bool learning = true;
  bool hover_help = true;
  std::vector<std::string> sandbox_tools;
  bool allow_lan = false;
  bool confine_apps = true;
  bool local_api = false;
  bool phone_confirm = true;
  std::uint32_t phone_confirm_grant_mins = 0;
  bool phone_confirm_asked = false;
  bool crash_reports = false;
  std::string desktop_resolution = "auto";
  bool desktop_mascot = true;
  bool desktop_effects = true;
  bool desktop_gpu = true;
  bool desktop_audio = true;
  std::string desktop_stream = "auto";
  std::string sandbox_engine = "auto";
  // The catalogue repeats these two shortcuts as its default, so a change here has to be made
  // there as well.
  std::vector<std::string> stop_shortcuts = {"Ctrl+Alt+Pause", "Ctrl+Alt+Shift+S"};
  std::uint32_t announce_secs = 3;
  bool start_with_computer = false;
  bool start_in_desktop = false;
  bool desktop_auto_show = false;
  // Entries are lower case and carry the leading dot; a new entry should keep that form. The key
  // has no catalogue entry, so settings_summary never returns it.
  std::vector<std::string> file_blacklist = {".exe", ".bat", ".cmd", ".ps1", ".vbs",
                                             ".sh",  ".elf", ".dll", ".so",  ".bin",
                                             ".com", ".scr", ".msi", ".sys", ".reg"};
  bool auto_approve_files = false;
  bool desktop_file_exchange = true;
  bool zorv_visible = false;
  std::string autonomy = "balanced";
  // The record's single signed integer, so a visitor needs a signed 64-bit case besides the
  // unsigned ones.
  std::int64_t autonomy_at = 0;
  bool free_external_actions = false;
  bool trust_prompt_projects = false;
  bool keep_awake = true;
  bool chat_context_bar = false;
  bool away_summary = true;
  std::uint32_t away_minutes = 10;
  bool side_input = true;
  bool next_suggestions = true;
  bool skill_rating_share = false;
  std::string advisor_mode = "off";
  std::uint32_t advisor_max_calls = 3;
  bool swarm_enabled = false;
  std::uint32_t swarm_max_workers = 4;
  std::string swarm_worker_model;
  bool commit_coauthor = false;
  std::map<std::string, std::string> hotkeys;
  std::string workspace_path;
  bool onboarding_completed = false;
  std::string user_name;
  std::vector<std::string> use_cases;
  std::string terms_accepted;
  bool notifications = true;
  std::string language = "auto";
  std::string ui_theme = "system";
  bool auto_update_check = true;
  std::string update_skip_version;
  std::uint32_t settings_version = 0;  // missing from stored text = 0; default_record() sets 5
  Connectors connectors;
  std::uint32_t research_sources = 6;
  std::uint32_t subagents_max = 3;
  std::string subagent_model;
  bool realtime_voice = true;

  static constexpr std::string_view json_name = "AppSettings";
  // Compares all members, nested records and maps included. Two records that differ just in
  // api_mode are unequal although that key is never written. A NaN in any fractional field makes a
  // record unequal even to its own copy.
  bool operator==(const AppSettings&) const = default;
};

// The number of keys, and the positions (counted from 1) of the three read-only older keys.
inline constexpr std::size_t kKeyCount = 127;
// This is 127 less the three keys named in is_read_only_key. Making one more key read-only there
// means lowering this to 123, while kKeyCount stays the same because fields() still visits it.
inline constexpr std::size_t kWrittenKeyCount = 124;
// A record read without settings_version keeps the member default 0 and so counts as older than
// this.
inline constexpr std::uint32_t kCurrentSettingsVersion = 5;

// True for the keys that readers accept but writers leave out.
constexpr bool is_read_only_key(std::string_view key) {
  // fields() makes no exception for these keys, so a writer has to ask this for each key it
  // visits. The match is exact and case-sensitive.
  return key == "api_mode" || key == "custom_provider" || key == "selected_model";
}

// Every key in declaration order. Visitors see (key, field); T is AppSettings or const AppSettings.
template <class V, class T>
  requires std::is_same_v<std::remove_const_t<T>, AppSettings>
void fields(V& v, T& s) {
  // One call per member, in the order of the struct, with the key spelled like the member. The
  // first call is position 1 and the last, realtime_voice, is position 127. The array form has no
  // key names to go by, so a call in the wrong place would pair a stored value with the wrong
  // setting.
  v("routing_mode", s.routing_mode);
  v("chat_model", s.chat_model);
  v("chat_effort", s.chat_effort);
  // The nested record arrives as one value under one key. The visitor has to recognise the type
  // and call fields() on it to reach the single provider keys; connectors works the same way.
  v("api_keys", s.api_keys);
  v("ollama_base_url", s.ollama_base_url);
  v("local_model", s.local_model);
  v("local_enabled", s.local_enabled);
  v("local_unload_min", s.local_unload_min);
  v("auto_model_updates", s.auto_model_updates);
  v("free_model", s.free_model);
  v("auto_failover", s.auto_failover);
  v("auto_model", s.auto_model);
  v("temperature", s.temperature);
  v("max_tokens", s.max_tokens);
  v("paid_enabled", s.paid_enabled);
  v("paid_provider", s.paid_provider);
  v("paid_model", s.paid_model);
  v("paid_budget_usd", s.paid_budget_usd);
  v("paid_daily_budget_usd", s.paid_daily_budget_usd);
  v("pricey_usd_per_m", s.pricey_usd_per_m);
  v("pricey_tokens_per_m", s.pricey_tokens_per_m);
  v("ai_source", s.ai_source);
  v("model_source", s.model_source);
  v("model_policy", s.model_policy);
  v("mesh_use", s.mesh_use);
  v("mesh_verified_only", s.mesh_verified_only);
  v("mesh_offer", s.mesh_offer);
  v("mesh_models", s.mesh_models);
  v("mesh_idle_only", s.mesh_idle_only);
  v("mesh_slots", s.mesh_slots);
  v("mesh_hours", s.mesh_hours);
  v("mesh_ac_only", s.mesh_ac_only);
  v("mesh_max_temp", s.mesh_max_temp);
  v("session_budget_usd", s.session_budget_usd);
  v("openrouter_cheapest", s.openrouter_cheapest);
  v("openrouter_max_price_factor", s.openrouter_max_price_factor);
  v("openrouter_ignore", s.openrouter_ignore);
  v("openrouter_order", s.openrouter_order);
  v("avoid_training", s.avoid_training);
  v("native_tools", s.native_tools);
  v("estimate_threshold_usd", s.estimate_threshold_usd);
  v("route_bands", s.route_bands);
  v("route_judge", s.route_judge);
  v("route_sticky", s.route_sticky);
  v("private_paid", s.private_paid);
  v("reasoning_effort", s.reasoning_effort);
  v("history_token_budget", s.history_token_budget);
  v("history_max_messages", s.history_max_messages);
  v("free_providers_off", s.free_providers_off);
  v("rate_limits", s.rate_limits);
  // Positions 51 to 53 stay occupied by the three older keys. Dropping these calls would move
  // system_prompt from 54 to 51 and shift everything after it for records read in array form.
  v("api_mode", s.api_mode);
  v("custom_provider", s.custom_provider);
  v("selected_model", s.selected_model);
  v("system_prompt", s.system_prompt);
  v("max_steps", s.max_steps);
  v("task_token_limit", s.task_token_limit);
  v("command_timeout_secs", s.command_timeout_secs);
  v("summarization_threshold", s.summarization_threshold);
  v("verification_cycles", s.verification_cycles);
  v("close_to_tray", s.close_to_tray);
  v("review_count", s.review_count);
  v("answer_style", s.answer_style);
  v("auto_install", s.auto_install);
  v("preferred_model", s.preferred_model);
  v("memory_vault_path", s.memory_vault_path);
  v("memory_upkeep_days", s.memory_upkeep_days);
  v("learned_hint", s.learned_hint);
  v("learning", s.learning);
  v("hover_help", s.hover_help);
  v("sandbox_tools", s.sandbox_tools);
  v("allow_lan", s.allow_lan);
  v("confine_apps", s.confine_apps);
  v("local_api", s.local_api);
  v("phone_confirm", s.phone_confirm);
  v("phone_confirm_grant_mins", s.phone_confirm_grant_mins);
  v("phone_confirm_asked", s.phone_confirm_asked);
  v("crash_reports", s.crash_reports);
  v("desktop_resolution", s.desktop_resolution);
  v("desktop_mascot", s.desktop_mascot);
  v("desktop_effects", s.desktop_effects);
  v("desktop_gpu", s.desktop_gpu);
  v("desktop_audio", s.desktop_audio);
  v("desktop_stream", s.desktop_stream);
  v("sandbox_engine", s.sandbox_engine);
  v("stop_shortcuts", s.stop_shortcuts);
  v("announce_secs", s.announce_secs);
  v("start_with_computer", s.start_with_computer);
  v("start_in_desktop", s.start_in_desktop);
  v("desktop_auto_show", s.desktop_auto_show);
  v("file_blacklist", s.file_blacklist);
  v("auto_approve_files", s.auto_approve_files);
  v("desktop_file_exchange", s.desktop_file_exchange);
  v("zorv_visible", s.zorv_visible);
  v("autonomy", s.autonomy);
  v("autonomy_at", s.autonomy_at);
  v("free_external_actions", s.free_external_actions);
  v("trust_prompt_projects", s.trust_prompt_projects);
  v("keep_awake", s.keep_awake);
  v("chat_context_bar", s.chat_context_bar);
  v("away_summary", s.away_summary);
  v("away_minutes", s.away_minutes);
  v("side_input", s.side_input);
  v("next_suggestions", s.next_suggestions);
  v("skill_rating_share", s.skill_rating_share);
  v("advisor_mode", s.advisor_mode);
  v("advisor_max_calls", s.advisor_max_calls);
  v("swarm_enabled", s.swarm_enabled);
  v("swarm_max_workers", s.swarm_max_workers);
  v("swarm_worker_model", s.swarm_worker_model);
  v("commit_coauthor", s.commit_coauthor);
  v("hotkeys", s.hotkeys);
  v("workspace_path", s.workspace_path);
  v("onboarding_completed", s.onboarding_completed);
  v("user_name", s.user_name);
  v("use_cases", s.use_cases);
  v("terms_accepted", s.terms_accepted);
  v("notifications", s.notifications);
  v("language", s.language);
  v("ui_theme", s.ui_theme);
  v("auto_update_check", s.auto_update_check);
  v("update_skip_version", s.update_skip_version);
  // Position 122, near the end, so a visitor that goes through a stored record in order has
  // already handled 121 keys when it learns the version. Work that depends on the version has to
  // wait until the visit is over.
  v("settings_version", s.settings_version);
  v("connectors", s.connectors);
  v("research_sources", s.research_sources);
  v("subagents_max", s.subagents_max);
  v("subagent_model", s.subagent_model);
  v("realtime_voice", s.realtime_voice);
}

}  // namespace velk::settings
