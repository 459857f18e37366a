#pragma once
// The mail and calendar connector settings (the `connectors` member of the settings record): its
// three readers, its two writers and the rules that decide when a connector counts as set up.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "settings/app_settings.hpp"

namespace velk::connectors {

using settings::Connectors;

// Readers: an object (any member order, unknown keys skipped, absent keys at their defaults, a
// repeated key or a value of the wrong type - null included - refused) or an array of at most 14
// values in declaration order.
std::expected<Connectors, std::string> connectors_from_value(const nlohmann::json& value);
std::expected<Connectors, std::string> connectors_visit_map(nlohmann::json&& value);
std::expected<Connectors, std::string> connectors_from_text(std::string_view text);

// The field number (0 to 13) of a key, 14 for any other key. Exact, case-sensitive.
std::size_t field_index(std::string_view key);

// Adds "connectors" with all fourteen keys in declaration order.
void connectors_to_value(nlohmann::ordered_json& object, const Connectors& record);
// Appends `"connectors":{...}` in compact form to a JSON object being written into `out`,
// preceded by a comma unless it is the object's first key (`out` then ends with "{").
void write_connectors_field(std::string& out, const Connectors& record);

// Mail is set up: switched on, an IMAP host, a password and a login name or address.
bool mail_configured(const Connectors& c);
// The calendar is set up: switched on and a CalDAV or iCalendar address.
bool calendar_configured(const Connectors& c);
// Events can be added: a CalDAV address.
bool calendar_writable(const Connectors& c);
// `mail_user` trimmed, else `mail_address` trimmed.
std::string mail_login_name(const Connectors& c);

}  // namespace velk::connectors
