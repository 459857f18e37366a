#pragma once
// The changes the window makes to the settings, as plain functions over a vault. Each one runs
// as a single vault update (read, change, write under the change lock) and answers the record
// as stored, secrets in clear: callers that answer the window mask it (masked_settings).
//
// Where a change is applied to the running program, the apply step (settings::apply_settings)
// runs before the record is stored; when it fails, nothing is stored and its text is the error.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/app_settings.hpp"
#include "vault/vault.hpp"

namespace velk::vault {

using settings::AppSettings;

// Replaces the record with `new_settings` (an object of the record's keys, or the record's array
// form read by position). A key that `new_settings` lacks keeps its stored value, and so does a
// member of `api_keys` or `connectors` that the nested object lacks; unknown keys are ignored;
// `chat_model`, `chat_effort`, `sandbox_tools` and `settings_version` always keep their stored
// values. A masked secret keeps the stored secret. Errors: "invalid args `newSettings` for
// command `save_settings`: <reader's text>", the apply step's text, the vault's text.
std::expected<AppSettings, std::string> save_whole_settings(const Vault& vault,
                                                            const nlohmann::json& new_settings);

// The result of a settings patch: the stored record and whether the patch named `api_keys`
// (the caller then refreshes the free catalogue).
struct PatchResult {
  AppSettings stored;
  bool had_api_keys = false;
};

// Merges a patch of top-level keys into the stored record as the window sees it (secrets
// masked). Errors: "settings patch: not an object", "settings patch: unknown setting <key>"
// (the first in byte order), "settings patch: <reader's text>", the apply step's text, the
// vault's text; nothing is stored on any of them.
std::expected<PatchResult, std::string> patch_settings(const Vault& vault, const nlohmann::json& patch);

// The `chat_model` and `preferred_model` for a chat choice ("2:<model id>"), model not trimmed yet.
std::pair<std::string, std::string> chat_choice(std::string_view model);

// True for "low", "medium", "high", "xhigh", "ultra" exactly.
bool known_effort(std::string_view effort);

// Sets `chat_model`, `preferred_model` and `chat_effort`; "unknown effort" before anything is
// read when the effort is none of the five words. Applied.
std::expected<AppSettings, std::string> set_chat_choice(const Vault& vault, std::string_view model,
                                                        std::string_view effort);

// Stores the language code of `language` ("de" for " DE-at "), or "auto". Applied.
std::expected<AppSettings, std::string> set_language(const Vault& vault, std::string_view language);

// Stores `theme` as given (the normalisation keeps "dark", "light", "system"). Not applied.
std::expected<AppSettings, std::string> set_ui_theme(const Vault& vault, std::string_view theme);

// Stores the tool-set list (the normalisation cleans it) and hands the stored list to the
// tool-set installer. Not applied.
std::expected<AppSettings, std::string> set_sandbox_tools(const Vault& vault,
                                                          std::vector<std::string> tools);

// Stores `workspace_path` as given (the caller has validated the folder; "" is the default
// folder). Applied.
std::expected<AppSettings, std::string> set_workspace_path(const Vault& vault, std::string value);

// Sets `answer_style` to "normal" when it names `id` (after the style was deleted); nothing is
// written otherwise.
std::expected<void, std::string> reset_answer_style(const Vault& vault, std::string_view id);

}  // namespace velk::vault
