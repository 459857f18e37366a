/*
 * Reads the connector record through the json layer and derives from its fields whether mail and
 * calendar can be used.
 */
#include "connectors/record.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"

namespace velk::connectors {
namespace {

bool blank(std::string_view s) { return helpers::trim(s).empty(); }

}  // namespace

std::expected<Connectors, std::string> connectors_from_value(const nlohmann::json& value) {
  return json::from_value<Connectors>(value, json::ArrayForm::allowed);
}

bool mail_configured(const Connectors& c) {
  // The password is not trimmed, so one made of spaces counts as set, while a host of spaces does
  // not.
  return c.mail_enabled && !blank(c.imap_host) && !c.mail_password.empty() &&
         (!blank(c.mail_user) || !blank(c.mail_address));
}

bool calendar_configured(const Connectors& c) {
  return c.calendar_enabled && (!blank(c.caldav_url) || !blank(c.ics_url));
}

// An iCalendar address alone can be read but not written, so ics_url plays no part here.
bool calendar_writable(const Connectors& c) { return !blank(c.caldav_url); }

std::string mail_login_name(const Connectors& c) {
  auto user = helpers::trim(c.mail_user);
  return std::string(user.empty() ? helpers::trim(c.mail_address) : user);
}

}  // namespace velk::connectors
