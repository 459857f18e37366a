#pragma once
// The settings catalogue: the compiled-in description of the settings a user sees (key, group,
// tab, tier, kind of control, choices or range, unit, default and flags), and the settings
// summary built from it for the diagnosis report.
#include <string_view>

#include <nlohmann/json.hpp>

namespace velk::settings {

// The catalogue document: a JSON array of 86 objects, one per line.
std::string_view catalogue_document();

// The members of `settings` (the record's value form, secrets included) whose catalogue kind is
// not "text", as an object ordered by key. Empty for anything but a non-empty object.
nlohmann::json settings_summary(const nlohmann::json& settings);

}  // namespace velk::settings
