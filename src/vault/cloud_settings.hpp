#pragma once
// Settings changed on the phone: the cloud passes each change on as one settings message, which
// is applied here to the record in the vault. The names live in velk::settings (they are the
// settings subsystem's operations); the code lives beside the vault because it writes through it.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/app_settings.hpp"
#include "vault/vault.hpp"

namespace velk::settings {

// One settings message; every member may be missing (no change).
struct CloudSettings {
  std::optional<std::string> autonomy;
  std::optional<std::int64_t> autonomy_at;
  std::optional<std::map<std::string, std::string>> api_keys;
  std::optional<std::uint32_t> review_count;
  std::optional<std::string> preferred_model;
  std::optional<std::string> answer_style;
  std::optional<bool> auto_install;
  std::optional<std::string> chat_effort;
  std::optional<bool> zorv_visible;
  nlohmann::json patch;  // null: no patch
  std::optional<std::int64_t> patch_at;
};

// Reads a message object (its "type" is not looked at; unknown keys are skipped; null means
// missing). A member of the wrong JSON type fails the whole message: "invalid type: ... for `key`".
std::expected<CloudSettings, std::string> read_cloud_settings(const nlohmann::json& message);

// The 18 keys a patch may not change while `phone_confirm` is on.
const std::array<std::string_view, 18>& guarded_keys();

// Merges a patch of synchronised keys into `settings` (guarded keys skipped when `guarded`; an
// "autonomy" older than the stored `autonomy_at` skipped) and normalises the result. A value the
// record cannot take drops the whole patch: the input comes back unchanged.
AppSettings apply_cloud_patch(const AppSettings& settings, const nlohmann::json& patch,
                              std::optional<std::int64_t> patch_at, bool guarded,
                              const std::function<std::int64_t()>& now_ms = {});

struct CloudSettingsOptions {
  std::function<std::int64_t()> now_ms;                  // empty: the system clock
  std::function<bool(std::string_view)> style_exists;    // empty: styles::style_exists
  // Whether the guarded keys and the API keys are held back; empty: while `phone_confirm` is on.
  // The cloud link lifts it after the user allowed the message at the PC.
  std::optional<bool> guarded;
};

// Applies one message as one vault update (no local change can land between its read and its
// write), then runs the apply step, starts the free catalogue refresh, emits "settings-changed"
// and, for a message with a patch, "cloud-event" {"kind": "settings_phone"}. A failed save is
// logged as "[VELK][CLOUD] <error>" and nothing else happens. Returns the stored record or the
// error (the cloud is never answered).
std::expected<AppSettings, std::string> apply_cloud_settings(const vault::Vault& vault,
                                                             const CloudSettings& message,
                                                             const CloudSettingsOptions& options = {});

}  // namespace velk::settings
