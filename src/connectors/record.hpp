#pragma once
// The mail and calendar connector settings (the `connectors` member of the settings record, read
// and written with it through the json record layer): the reader of a record the window hands the
// connector test, and the rules that decide when a connector counts as set up.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "settings/app_settings.hpp"

namespace velk::connectors {

using settings::Connectors;

// An object (any member order, unknown keys skipped, absent keys at their defaults, a repeated key
// or a value of the wrong type - null included - refused) or an array of at most 14 values in
// declaration order.
std::expected<Connectors, std::string> connectors_from_value(const nlohmann::json& value);

// Mail is set up: switched on, an IMAP host, a password and a login name or address.
bool mail_configured(const Connectors& c);
// The calendar is set up: switched on and a CalDAV or iCalendar address.
bool calendar_configured(const Connectors& c);
// Events can be added: a CalDAV address.
bool calendar_writable(const Connectors& c);
// `mail_user` trimmed, else `mail_address` trimmed.
std::string mail_login_name(const Connectors& c);

}  // namespace velk::connectors
