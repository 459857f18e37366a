// Normalisation: every key brought into its allowed values, older records migrated.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <mutex>
#include <set>

#include "key_capture/key_capture.hpp"
#include "settings/settings.hpp"
#include "settings/style_check.hpp"
#include "settings/text_util.hpp"
#include "settings/route_lists.hpp"
#include "helpers/unicode.hpp"

namespace velk::settings {
namespace {

// Guards g_checks against being replaced while normalize_settings copies it.
std::mutex g_checks_mutex;
OutsideChecks g_checks;

// Compares exactly, case included and without trimming: "Auto" is not "auto" and takes the
// fallback.
template <std::size_t N>
void keep_one_of(std::string& value, const std::array<std::string_view, N>& allowed,
                 std::string_view fallback) {
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) value = fallback;
}

// T is deduced from both arguments, so the limit must have the member's own type: 8u for a 32-bit
// field, std::uint64_t{...} for a 64-bit one.
template <class T>
void at_most(T& value, T max) {
  if (value > max) value = max;
}

template <class T>
void within(T& value, T min, T max) {
  // std::clamp needs min <= max, and a NaN would come out unchanged because its comparisons are
  // false; a float must be checked for NaN before it gets here.
  value = std::clamp(value, min, max);
}

// Not finite takes the fallback; otherwise clamped to [0, max].
void money(double& value, double max, double fallback) {
  // Infinity is not finite either, so it takes the fallback rather than the maximum: an infinite
  // estimate threshold becomes 0.5, while 150 becomes 100.
  if (!std::isfinite(value)) {
    value = fallback;
    return;
  }
  value = std::clamp(value, 0.0, max);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Trimmed, cut to `count` characters and trimmed again: a cut that ends on a blank would leave
// one for the next save to remove, and normalising twice must change nothing more.
std::string trimmed_prefix(std::string_view s, std::size_t count) {
  // With count 60, 59 letters followed by " b" are cut to 59 letters and a blank, and the outer
  // trim leaves the 59 letters.
  return trimmed(text::first_chars(text::trim(s), count));
}

// A decimal number with an optional leading "+", no other sign, no blanks; at most `max`.
std::optional<std::uint64_t> parse_plain_number(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Covers both empty text and a lone "+": the left side of "+-5" ends here.
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value never exceeds max before the next multiplication; with
    // the limits used here, at most 0xFFFFFFFF, the 64-bit product cannot overflow however many
    // digits follow.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Splits at the first `sep`, trims both sides and reads them as numbers of at most `max`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> number_pair(std::string_view s, char sep,
                                                                   std::uint64_t max) {
  auto at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  auto a = parse_plain_number(text::trim(s.substr(0, at)), max);
  auto b = parse_plain_number(text::trim(s.substr(at + 1)), max);
  if (!a || !b) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*a), static_cast<std::uint32_t>(*b)};
}

// Trimmed entries of 1 to 60 bytes; an entry equal to the one before it goes.
void clean_provider_list(std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string t = trimmed(entry);
    if (t.empty() || t.size() > 60) continue;
    // Compares with the last kept entry, so a skipped one does not keep repeats apart: "a", "",
    // "a" leaves one "a", while "a", "b", "a" keeps all three.
    if (!out.empty() && out.back() == t) continue;
    out.push_back(std::move(t));
  }
  list = std::move(out);
}

// Turns a record with api_mode "custom" into the routing fields. Clearing the three old fields at
// the end makes the next run return at the first line, so the migration happens once per record.
void migrate_older_provider_scheme(AppSettings& s) {
  if (s.api_mode != "custom") return;
  std::string model = trimmed(s.selected_model);
  // A reference into s, so custom_provider may be cleared only after its last use below.
  const std::string& provider = s.custom_provider;
  if (provider == "ollama") {
    if (s.local_model.empty()) s.local_model = model;
    s.routing_mode = "local";
  } else if ((provider == "openai" || provider == "anthropic" || provider == "openrouter") &&
             !model.empty()) {
    s.paid_enabled = true;
    s.paid_provider = provider;
    s.routing_mode = "paid";
    // "claude-x" from anthropic becomes "anthropic/claude-x"; a name that already holds a slash
    // stays as it is, and so does any openrouter name.
    if (provider == "openrouter" || model.find('/') != std::string::npos) {
      s.paid_model = model;
    } else {
      s.paid_model = provider + "/" + model;
    }
  }
  // Cleared for every provider, also where no branch applied, such as openai with a blank model;
  // routing then stays as it was.
  s.api_mode.clear();
  s.custom_provider.clear();
  s.selected_model.clear();
}

// Each step replaces one exact value and leaves others alone: at version 1, 80 steps become 200
// but 90 stay 90. The conditions overlap on purpose of order: version 0 or 1 passes through all of
// them, version 2 skips the first and takes the rest.
void migrate_by_version(AppSettings& s) {
  const std::uint32_t v = s.settings_version;
  if (v <= 1 && s.max_steps == 80) s.max_steps = 200;
  if (v <= 2 && s.desktop_resolution == "1600x900") s.desktop_resolution = "auto";
  if (v <= 3 && s.verification_cycles == 3) s.verification_cycles = 0;
  if (v <= 4) {
    if (s.summarization_threshold == 12000) s.summarization_threshold = 120000;
    if (s.history_token_budget == 4000) s.history_token_budget = 10000;
    if (s.history_max_messages == 12) s.history_max_messages = 20;
  }
  // Without this, a user of a version 1 record who later picks 80 steps again would be moved to
  // 200 at the next normalisation.
  s.settings_version = kCurrentSettingsVersion;
}

// Used while no tool-set check is installed: with no list of known ids to ask, it keeps every id
// that is not empty.
bool default_toolset_check(std::string_view id) { return !id.empty(); }

}  // namespace

// ---- outside checks -----------------------------------------------------------------------

void set_outside_checks(OutsideChecks checks) {
  // Replaces the whole set at once; a member left empty makes normalisation use its built-in
  // check.
  std::lock_guard lock(g_checks_mutex);
  g_checks = std::move(checks);
}

AppSettings default_record() {
  AppSettings s;
  s.stop_shortcuts = key_capture::default_hotkey();
  s.settings_version = kCurrentSettingsVersion;
  return s;
}

// Accepts exactly one key together with at least two different modifiers. Parts are trimmed and
// lower-cased first, so the text may be written in any case and with blanks around the plus signs;
// the caller's text is not changed.
bool valid_hotkey_text(std::string_view hotkey) {
  static constexpr std::array<std::string_view, 18> kNamedKeys = {
      "esc",  "escape", "end",   "ende",  "home",  "pos1",      "del",       "delete",    "entf",
      "insert", "einfg", "pause", "break", "space", "leertaste", "backspace", "rollen", "scrolllock"};
  unsigned modifiers = 0;
  int keys = 0;
  std::size_t start = 0;
  while (start <= hotkey.size()) {
    auto end = hotkey.find('+', start);
    if (end == std::string_view::npos) end = hotkey.size();
    std::string part(text::trim(hotkey.substr(start, end - start)));
    start = end + 1;
    // An empty part is skipped, so the doubled plus in "Ctrl++Alt+Pause" is accepted.
    if (part.empty()) continue;
    for (auto& c : part)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (part == "alt") {
      // One bit per modifier, with all its names on the same bit: "Ctrl+Strg+S" sets a single bit
      // and so fails the count of two at the end.
      modifiers |= 1;
    } else if (part == "ctrl" || part == "strg" || part == "control") {
      modifiers |= 2;
    } else if (part == "shift" || part == "umschalt") {
      modifiers |= 4;
    } else if (part == "win" || part == "meta" || part == "super") {
      modifiers |= 8;
    } else {
      bool is_key = false;
      if (part.size() == 1 && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= '0' && part[0] <= '9'))) {
        is_key = true;
      } else if (part.size() >= 2 && part[0] == 'f') {
        // A lone "f" was taken as a letter key above. "f24" parses to 24 and passes, "f25" fails
        // the range, and "f100" already exceeds the 99 allowed to the parser.
        auto n = part[1] == '+' ? std::nullopt : parse_plain_number(std::string_view(part).substr(1), 99);
        is_key = n && *n >= 1 && *n <= 24;
      }
      if (!is_key) is_key = std::find(kNamedKeys.begin(), kNamedKeys.end(), part) != kNamedKeys.end();
      if (!is_key) return false;
      ++keys;
    }
    if (end == hotkey.size()) break;
  }
  return keys == 1 && std::popcount(modifiers) >= 2;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hour_window(std::string_view s) {
  auto pair = number_pair(text::trim(s), '-', 0xFFFFFFFFull);
  if (!pair || pair->first >= 24 || pair->second >= 24 || pair->first == pair->second)
    return std::nullopt;
  return pair;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view s) {
  static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 9> kSizes = {{
      {1280, 720}, {1280, 960}, {1440, 900}, {1600, 900}, {1600, 1200},
      {1680, 1050}, {1920, 1080}, {1920, 1200}, {2560, 1440},
  }};
  auto pair = number_pair(text::trim(s), 'x', 0xFFFFFFFFull);
  if (!pair || std::find(kSizes.begin(), kSizes.end(), *pair) == kSizes.end()) return std::nullopt;
  return pair;
}

std::vector<std::string> comma_items(std::string_view s) {
  std::vector<std::string> out;
  for (auto item : helpers::split_on(s, ",")) out.emplace_back(item);
  return out;
}

std::string normalize_sources(std::string_view s) { return settings::normalize_route_list(s); }

std::vector<std::string> parse_list_value(std::string_view s) {
  std::string canonical = normalize_sources(s);
  // An empty list here stands for "all", not for no source.
  if (canonical == "all") return {};
  return comma_items(canonical);
}

AppSettings normalize_settings(AppSettings s) {
  OutsideChecks checks;
  {
    std::lock_guard lock(g_checks_mutex);
    // Copied so that the checks run without the mutex held; std::mutex is not recursive, and a
    // check that called set_outside_checks would otherwise deadlock.
    checks = g_checks;
  }
  return normalize_settings(std::move(s), checks);
}

// Works on its own copy and reports no error: a value outside its rule is replaced, clamped or
// dropped. Both migrations run before the rules for the fields they write, so migrated values are
// checked like any other. The random-record test requires that a second run change nothing, so a
// new rule must accept its own output.
AppSettings normalize_settings(AppSettings s, const OutsideChecks& checks) {
  // 1. Older provider scheme (its results pass through the rules below).
  migrate_older_provider_scheme(s);
  // 2.
  s.model_source = normalize_sources(s.model_source);
  // 3.
  keep_one_of(s.model_policy, std::array<std::string_view, 3>{"restricted", "unrestricted", "both"},
              "restricted");
  keep_one_of(s.chat_effort, std::array<std::string_view, 5>{"low", "medium", "high", "xhigh", "ultra"},
              "high");
  keep_one_of(s.language, std::array<std::string_view, 7>{"de", "en", "es", "fr", "it", "zh", "auto"},
              "auto");
  // 4.
  within(s.research_sources, 3u, 20u);
  at_most(s.subagents_max, 8u);
  // 5.
  s.user_name = trimmed_prefix(s.user_name, 60);
  if (text::char_count(s.system_prompt) > 8000) s.system_prompt = text::first_chars(s.system_prompt, 8000);
  // 6.
  migrate_by_version(s);
  // 7.
  at_most(s.memory_upkeep_days, 90u);
  within(s.mesh_slots, 1u, 8u);
  // 0 is let through as a value of its own; 40 becomes 60 and 120 becomes 95.
  if (s.mesh_max_temp != 0) within(s.mesh_max_temp, 60u, 95u);
  // 8.
  if (auto window = parse_hour_window(s.mesh_hours)) {
    s.mesh_hours = std::to_string(window->first) + "-" + std::to_string(window->second);
  } else {
    s.mesh_hours.clear();
  }
  // 9.
  std::erase_if(s.mesh_models, [](const std::string& m) { return text::trim(m).empty(); });
  // 10.
  keep_one_of(s.autonomy, std::array<std::string_view, 3>{"free", "balanced", "careful"}, "balanced");
  keep_one_of(s.ui_theme, std::array<std::string_view, 3>{"dark", "light", "system"}, "system");
  keep_one_of(s.routing_mode, std::array<std::string_view, 4>{"local", "auto", "free", "paid"}, "auto");
  keep_one_of(s.advisor_mode, std::array<std::string_view, 3>{"problems", "off", "big"}, "off");
  {
    std::string_view path = text::trim(s.workspace_path);
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    s.workspace_path = std::string(path);
  }
  // 11.
  at_most(s.advisor_max_calls, 10u);
  within(s.swarm_max_workers, 1u, 8u);
  s.swarm_worker_model = trimmed_prefix(s.swarm_worker_model, 200);
  // 12.
  keep_one_of(s.paid_provider,
              std::array<std::string_view, 7>{"xai", "openai", "gemini", "mistral", "cerebras",
                                              "anthropic", "openrouter"},
              "openrouter");
  // 13.
  money(s.paid_budget_usd, 100000.0, 0.0);
  money(s.paid_daily_budget_usd, 100000.0, 0.0);
  money(s.session_budget_usd, 100000.0, 0.0);
  money(s.pricey_usd_per_m, 1000.0, 1.0);
  money(s.pricey_tokens_per_m, 1000000.0, 0.0);
  money(s.openrouter_max_price_factor, 100.0, 3.0);
  // 14.
  at_most(s.phone_confirm_grant_mins, 1440u);
  at_most(s.local_unload_min, 1440u);
  // 15.
  clean_provider_list(s.openrouter_ignore);
  clean_provider_list(s.openrouter_order);
  clean_provider_list(s.private_paid);
  // 16.
  keep_one_of(s.reasoning_effort, std::array<std::string_view, 3>{"medium", "high", "low"}, "medium");
  // 17.
  keep_one_of(s.ai_source, std::array<std::string_view, 3>{"", "velk", "own"}, "");
  // 18.
  within(s.history_token_budget, 500u, 64000u);
  within(s.history_max_messages, 2u, 100u);
  // 19.
  {
    static constexpr std::array<std::string_view, 5> kFree = {"openrouter", "gemini", "cerebras",
                                                              "mistral", "github"};
    std::vector<std::string> out;
    for (const auto& entry : s.free_providers_off) {
      // "Mistral" and " mistral" plainly mean the provider "mistral"; what names no provider with
      // a free tier is dropped, and the window names it to the user.
      std::string id = text::to_lower(text::trim(entry));
      if (std::find(kFree.begin(), kFree.end(), id) == kFree.end()) continue;
      // Comes after the filter, so a dropped entry does not keep repeats apart: "gemini",
      // "openai", "Gemini" leave one "gemini".
      if (!out.empty() && out.back() == id) continue;
      out.push_back(id);
    }
    s.free_providers_off = std::move(out);
  }
  // 20.
  std::erase_if(s.rate_limits, [](const auto& entry) {
    return entry.first.find(':') == std::string::npos || entry.first.size() > 200;
  });
  for (auto& [key, limit] : s.rate_limits) {
    at_most(limit.rpm, 100000u);
    at_most(limit.rpd, 10000000u);
    at_most(limit.tpm, std::uint64_t{1000000000});
  }
  // 21.
  s.local_model = trimmed(s.local_model);
  s.paid_model = trimmed(s.paid_model);
  // 22. A temperature that is not a number takes its default; infinities clamp.
  if (std::isnan(s.temperature)) s.temperature = 0.3f;
  within(s.temperature, 0.0f, 2.0f);
  within(s.max_tokens, 256u, 64000u);
  at_most(s.max_steps, 1000u);
  within(s.command_timeout_secs, std::uint64_t{5}, std::uint64_t{3600});
  s.summarization_threshold = std::clamp<std::uint64_t>(s.summarization_threshold, 2000, 200000);
  at_most(s.verification_cycles, 5u);
  at_most(s.review_count, 3u);
  // 23.
  {
    bool known = checks.style_exists ? checks.style_exists(s.answer_style)
                                     : styles::style_exists(s.answer_style);
    if (!known) s.answer_style = "normal";
  }
  // 24.
  s.preferred_model = trimmed_prefix(s.preferred_model, 120);
  // 25.
  {
    std::vector<std::string> out;
    for (auto& entry : s.sandbox_tools) {
      std::string id = trimmed(entry);
      bool known = checks.toolset_known ? checks.toolset_known(id) : default_toolset_check(id);
      // Looks through all kept ids, so repeats go even when they are not adjacent, unlike in the
      // provider lists.
      if (!known || std::find(out.begin(), out.end(), id) != out.end()) continue;
      out.push_back(std::move(id));
    }
    s.sandbox_tools = std::move(out);
  }
  // 26.
  if (s.desktop_resolution != "auto" && !parse_resolution(s.desktop_resolution))
    s.desktop_resolution = "auto";
  // 27.
  keep_one_of(s.desktop_stream, std::array<std::string_view, 3>{"classic", "video", "auto"}, "auto");
  keep_one_of(s.sandbox_engine, std::array<std::string_view, 3>{"wsl", "auto", "qemu"}, "auto");
  // 28.
  {
    std::vector<std::string> out;
    for (auto& entry : s.stop_shortcuts) {
      // Counts kept shortcuts, not entries read, so invalid ones do not use up the four places.
      if (out.size() == 4) break;
      bool valid = checks.hotkey_valid ? checks.hotkey_valid(entry) : valid_hotkey_text(entry);
      if (valid) out.push_back(entry);
    }
    s.stop_shortcuts = std::move(out);
  }
  // 29.
  at_most(s.announce_secs, 10u);
  // 30.
  {
    auto bands = number_pair(s.route_bands, '-', 255);
    // Both ends must lie in 1 to 9 and rise: "5-3" and "3-10" fall back to "3-7", while "+2-09" is
    // stored as "2-9".
    if (bands && bands->first >= 1 && bands->second <= 9 && bands->first < bands->second) {
      s.route_bands = std::to_string(bands->first) + "-" + std::to_string(bands->second);
    } else {
      s.route_bands = "3-7";
    }
  }
  // 31.
  money(s.estimate_threshold_usd, 100.0, 0.5);
  // 32.
  if (text::trim(s.free_model).empty()) s.free_model = "auto";
  // 33.
  {
    std::vector<std::string> out;
    for (auto& entry : s.file_blacklist) {
      std::string e = text::to_lower(text::trim(entry));
      if (!e.empty()) out.push_back(std::move(e));
    }
    s.file_blacklist = std::move(out);
  }
  return s;
}

}  // namespace velk::settings
