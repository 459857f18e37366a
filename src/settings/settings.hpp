#pragma once
// The settings record's defaults, its JSON text and value forms, and its normalisation.
//
// Text form (the vault's payload, every command that returns the record): one compact object
// with the 124 written keys in declaration order. Value form (patches, change checks, reports):
// a json::Json object whose members sort by key bytes. Readers of both accept an object (any
// order, unknown keys skipped, missing keys from default_record() except `settings_version`,
// which reads as 0) or an array read by position (at most 127 elements).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/app_settings.hpp"

namespace velk::settings {

// ---- defaults -----------------------------------------------------------------------------

// Every key at its default, `settings_version` 5. A fixed point of normalize_settings().
AppSettings default_record();

// A deep copy (the record owns every text, list and map, so a plain copy is one).
AppSettings clone_settings(const AppSettings& settings);

// ---- JSON text ----------------------------------------------------------------------------

// Compact text: 124 keys in declaration order, floats in their shortest form of their own
// precision (temperature 0.3 as "0.3"), non-finite floats as null. Never fails.
std::string settings_to_json(const AppSettings& settings);

// Reads a record from JSON text (object or array form). Errors read like the JSON layer's
// ("invalid type: string \"x\", expected u32 at line 1 column 20"). Not normalised.
std::expected<AppSettings, std::string> settings_from_json(std::string_view text);

// ---- JSON value ---------------------------------------------------------------------------

// The record as a value object of 124 members (sorted by key bytes); temperature widened to a
// double; non-finite floats as null.
nlohmann::json serialize_settings(const AppSettings& settings);

// Reads a record from a value (object or array form); errors carry no position. Also the
// reader of the `newSettings` argument of the command that saves the settings.
std::expected<AppSettings, std::string> settings_from_value(const nlohmann::json& value);

// ---- API keys -----------------------------------------------------------------------------

// Reads an ApiKeys record from JSON text (object or array of at most nine strings).
std::expected<ApiKeys, std::string> api_keys_from_json(std::string_view text);

// The field of `provider` (one of the nine field names exactly), or nullptr.
std::string* api_key_slot(ApiKeys& keys, std::string_view provider);
const std::string* api_key_slot(const ApiKeys& keys, std::string_view provider);

// ---- normalisation ------------------------------------------------------------------------

// Checks that belong to other modules. The process-wide set is wired at start-up with
// set_outside_checks(); unset members fall back as noted.
struct OutsideChecks {
  // Is the id an answer style? Unset: styles::style_exists (the styles folder of the data folder).
  std::function<bool(std::string_view)> style_exists;
  // Is the id a known sandbox tool set? Unset: every id counts as known (nothing is dropped
  // before the tool-set catalogue is wired in; unknown ids are skipped by the installer).
  std::function<bool(std::string_view)> toolset_known;
  // Is the text a valid emergency-stop hot-key? Unset: valid_hotkey_text() below.
  std::function<bool(std::string_view)> hotkey_valid;
};

void set_outside_checks(OutsideChecks checks);

// Brings every key into its allowed values, runs the migrations of older records and sets
// `settings_version` to 5. Never fails.
AppSettings normalize_settings(AppSettings settings);
AppSettings normalize_settings(AppSettings settings, const OutsideChecks& checks);

// Canonical `model_source`: "all", or one to three of local, free, shared, paid in this order.
std::string normalize_sources(std::string_view text);

// `model_source` as a list; "all" (and anything that normalises to it) gives the empty list.
std::vector<std::string> parse_list_value(std::string_view text);

// The parts of a setting value between "," signs, empty ones included, not trimmed.
std::vector<std::string> comma_items(std::string_view text);

// Hot-key text: parts joined by "+", naming one key and at least two different modifiers.
bool valid_hotkey_text(std::string_view text);

// The hour window of `mesh_hours` ("22-7"): start and end below 24 and different.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hour_window(std::string_view text);

// Accepted live-desktop sizes ("1920x1080", blanks and a leading "+" allowed); "auto" fails.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text);

}  // namespace velk::settings
