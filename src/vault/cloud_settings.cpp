/*
 * Turns a JSON settings message into typed optional members and merges them into the stored
 * record. read_cloud_settings checks types only; whether a value is acceptable (a known effort, an
 * existing style, a recent enough autonomy) is decided later, inside the vault update, where the
 * stored record is at hand. Within that update the single members go first, then the patch, then
 * the API keys. The apply step is handed to the vault with the update, and the catalogue refresh
 * and the events follow once the save has succeeded.
 */
#include "vault/cloud_settings.hpp"

#include <algorithm>
#include <chrono>

#include "events/events.hpp"
#include "llm_client/providers.hpp"
#include "settings/hooks.hpp"
#include "settings/settings.hpp"
#include "settings/style_check.hpp"
#include "settings/text_util.hpp"
#include "util/log.hpp"
#include "vault/settings_changes.hpp"

namespace velk::settings {
namespace {

using nlohmann::json;

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For a text in "review_count" this gives "invalid type: string, expected u32 for `review_count`".
std::string wrong_type(std::string_view key, const json& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) +
         " for `" + std::string(key) + "`";
}

// Each reader leaves `out` empty for a missing or null member.
std::optional<std::string> read_text(const json& m, const char* key, std::optional<std::string>& out) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return wrong_type(key, *it, "a string");
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_bool(const json& m, const char* key, std::optional<bool>& out) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return wrong_type(key, *it, "a boolean");
  out = it->get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_i64(const json& m, const char* key, std::optional<std::int64_t>& out) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is true for unsigned numbers too.
  // Above INT64_MAX the cast would turn the value negative, so it is refused; a fraction such as
  // 1.5 reaches the last branch.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return wrong_type(key, *it, "i64");
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
  } else {
    return wrong_type(key, *it, "i64");
  }
  return std::nullopt;
}

// Takes 0 to 4294967295 from either integer form. The sign is tested before the cast, which would
// otherwise turn -1 into 4294967295.
std::optional<std::string> read_u32(const json& m, const char* key, std::optional<std::uint32_t>& out) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::nullopt;
  // Parsed text gives unsigned numbers; values built in code may be signed.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > UINT32_MAX) ||
      (!it->is_number_unsigned() && it->get<std::int64_t>() > INT64_C(4294967295)))
    return wrong_type(key, *it, "u32");
  out = static_cast<std::uint32_t>(it->is_number_unsigned() ? it->get<std::uint64_t>()
                                                            : static_cast<std::uint64_t>(it->get<std::int64_t>()));
  return std::nullopt;
}

bool in_table(std::string_view key, const auto& table) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

}  // namespace

std::expected<CloudSettings, std::string> read_cloud_settings(const json& m) {
  if (!m.is_object()) return std::unexpected("invalid type: " + std::string(m.type_name()) + ", expected a map");
  CloudSettings out;
  // The list is built before the loop starts, so all these readers have run by then; with several
  // wrong members the first in this order is the one reported.
  for (auto error : {read_text(m, "autonomy", out.autonomy), read_i64(m, "autonomy_at", out.autonomy_at),
                     read_u32(m, "review_count", out.review_count),
                     read_text(m, "preferred_model", out.preferred_model),
                     read_text(m, "answer_style", out.answer_style),
                     read_bool(m, "auto_install", out.auto_install),
                     read_text(m, "chat_effort", out.chat_effort),
                     read_bool(m, "zorv_visible", out.zorv_visible),
                     read_i64(m, "patch_at", out.patch_at)}) {
    if (error) return std::unexpected(*error);
  }
  if (auto it = m.find("api_keys"); it != m.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(wrong_type("api_keys", *it, "a map"));
    std::map<std::string, std::string> keys;
    for (auto k = it->begin(); k != it->end(); ++k) {
      if (!k.value().is_string()) return std::unexpected(wrong_type("api_keys", k.value(), "a string"));
      keys[k.key()] = k.value().get<std::string>();
    }
    out.api_keys = std::move(keys);
  }
  // Kept as it came, whatever its JSON type: null counts as no patch, while an array or a number
  // is a patch that merges nothing but still raises the change signal and the phone event.
  if (auto it = m.find("patch"); it != m.end()) out.patch = *it;
  return out;
}

const std::array<std::string_view, 18>& guarded_keys() {
  static constexpr std::array<std::string_view, 18> kKeys = {
      "autonomy", "paid_enabled", "paid_budget_usd", "paid_daily_budget_usd", "session_budget_usd",
      "pricey_usd_per_m", "pricey_tokens_per_m", "openrouter_max_price_factor", "model_policy",
      "mesh_verified_only", "system_prompt", "advisor_mode", "advisor_max_calls", "swarm_enabled",
      "swarm_max_workers", "swarm_worker_model", "free_external_actions", "trust_prompt_projects"};
  return kKeys;
}

AppSettings apply_cloud_patch(const AppSettings& settings, const json& patch,
                              std::optional<std::int64_t> patch_at, bool guarded,
                              const std::function<std::int64_t()>& now_ms) {
  if (!patch.is_object()) return settings;
  // The merge works on the record's JSON form, so the types of patched values are checked in one
  // place, when settings_from_value reads the object back. `settings` itself stays untouched and
  // can be returned if that fails.
  json object = serialize_settings(settings);
  bool autonomy_taken = false;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    if (!in_table(key, vault::synced_keys())) continue;
    if (guarded && in_table(key, guarded_keys())) continue;
    if (key == "autonomy") {
      // Only a strictly older patch loses: with 1000 stored, 999 is skipped and 1000 is taken. A
      // patch without a time is taken.
      if (patch_at && *patch_at < settings.autonomy_at) continue;
      autonomy_taken = true;
    }
    object[key] = it.value();
  }
  // The stamp moves only when the patch's autonomy was taken, so a skipped one cannot make the
  // stored choice look newer.
  if (autonomy_taken) object["autonomy_at"] = patch_at ? *patch_at : (now_ms ? now_ms() : system_now_ms());
  auto read = settings_from_value(object);
  if (!read) return settings;
  return normalize_settings(std::move(*read));
}

std::expected<AppSettings, std::string> apply_cloud_settings(const vault::Vault& vault,
                                                             const CloudSettings& msg,
                                                             const CloudSettingsOptions& options) {
  const auto now = options.now_ms ? options.now_ms : std::function<std::int64_t()>(system_now_ms);
  const bool has_patch = !msg.patch.is_null();
  auto stored = vault.update(
      [&](AppSettings s) -> std::expected<AppSettings, std::string> {
        // Read from the record being updated, before the message changes anything, so one decision
        // holds for the single autonomy, the patch and the API keys.
        const bool guarded = options.guarded.value_or(s.phone_confirm);
        const bool autonomy_in_time = !msg.autonomy_at || *msg.autonomy_at >= s.autonomy_at;
        if (msg.autonomy && !guarded && autonomy_in_time &&
            (*msg.autonomy == "careful" || *msg.autonomy == "balanced" || *msg.autonomy == "free")) {
          s.autonomy = *msg.autonomy;
          s.autonomy_at = msg.autonomy_at ? *msg.autonomy_at : now();
        }
        // Capped rather than refused: 7 becomes 3.
        if (msg.review_count) s.review_count = std::min<std::uint32_t>(*msg.review_count, 3);
        if (msg.preferred_model) {
          // Both fields are set together: "mesh:qwen" is kept in chat_model as "3:mesh:qwen" and
          // leaves preferred_model empty.
          s.chat_model = providers::chat_model_value(*msg.preferred_model);
          s.preferred_model = msg.preferred_model->starts_with("mesh:") ? std::string() : *msg.preferred_model;
        }
        if (msg.chat_effort && vault::known_effort(*msg.chat_effort)) s.chat_effort = *msg.chat_effort;
        if (msg.answer_style) {
          bool exists = options.style_exists ? options.style_exists(*msg.answer_style)
                                             : styles::style_exists(*msg.answer_style);
          if (exists) s.answer_style = *msg.answer_style;
        }
        if (msg.auto_install) s.auto_install = *msg.auto_install;
        if (msg.zorv_visible) s.zorv_visible = *msg.zorv_visible;
        // Runs after the single members, so the patch wins where both name a key. It also sees the
        // autonomy time set above: after a single autonomy at 6000, a patch at 5500 no longer
        // changes autonomy. If the patch is dropped, the single members stay.
        if (has_patch) s = apply_cloud_patch(s, msg.patch, msg.patch_at, guarded, now);
        if (msg.api_keys && !guarded) {
          for (const auto& [provider, key] : *msg.api_keys) {  // ascending by name
            // An empty or blank text clears the stored key; a provider without a slot is skipped.
            if (std::string* slot = api_key_slot(s.api_keys, provider)) *slot = std::string(text::trim(key));
          }
        }
        return s;
      },
      [](const AppSettings& before, const AppSettings& after) { return apply_settings(before, after); });
  // The settings upload runs once for every patch, even one that changed nothing.
  if (has_patch) vault.raise_changed();
  // A failed save returns before the refresh and the events, so listeners are not told of a change
  // that was not stored.
  if (!stored) {
    util::log("CLOUD", stored.error());
    return stored;
  }
  refresh_free_catalogue();
  events::emit("settings-changed", nullptr);
  if (has_patch) events::emit("cloud-event", json{{"kind", "settings_phone"}});
  return stored;
}

}  // namespace velk::settings
