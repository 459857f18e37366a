#include "connectors/record.hpp"

#include <array>

#include "helpers/unicode.hpp"
#include "json/json.hpp"

namespace velk::connectors {
namespace {

constexpr std::array<std::string_view, 14> kKeys = {
    "mail_enabled", "mail_address", "mail_user",  "mail_password",     "imap_host",
    "imap_port",    "smtp_host",    "smtp_port",  "calendar_enabled",  "caldav_url",
    "calendar_user", "calendar_password", "ics_url", "github_mcp"};

bool blank(std::string_view s) { return helpers::trim(s).empty(); }

}  // namespace

std::expected<Connectors, std::string> connectors_from_value(const nlohmann::json& value) {
  return json::from_value<Connectors>(value, json::ArrayForm::allowed);
}

std::expected<Connectors, std::string> connectors_visit_map(nlohmann::json&& value) {
  nlohmann::json taken = std::move(value);
  return json::from_value<Connectors>(taken, json::ArrayForm::allowed);
}

std::expected<Connectors, std::string> connectors_from_text(std::string_view text) {
  return json::read_record<Connectors>(text, json::ArrayForm::allowed);
}

std::size_t field_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return i;
  return kKeys.size();
}

void connectors_to_value(nlohmann::ordered_json& object, const Connectors& record) {
  object["connectors"] = json::to_value(record);
}

void write_connectors_field(std::string& out, const Connectors& record) {
  if (!out.empty() && out.back() != '{') out += ',';
  out += "\"connectors\":";
  out += json::write_record(record);
}

bool mail_configured(const Connectors& c) {
  return c.mail_enabled && !blank(c.imap_host) && !c.mail_password.empty() &&
         (!blank(c.mail_user) || !blank(c.mail_address));
}

bool calendar_configured(const Connectors& c) {
  return c.calendar_enabled && (!blank(c.caldav_url) || !blank(c.ics_url));
}

bool calendar_writable(const Connectors& c) { return !blank(c.caldav_url); }

std::string mail_login_name(const Connectors& c) {
  auto user = helpers::trim(c.mail_user);
  return std::string(user.empty() ? helpers::trim(c.mail_address) : user);
}

}  // namespace velk::connectors
