/*
 * Tries out mail or calendar settings with one real read and sums the result up in a sentence. The
 * settings are resolved first: masked passwords are replaced by the stored ones, and the test
 * stops there if such a password would go to a different server. The resolved record then goes to
 * the mail listing or the calendar fetch, whose errors are returned unchanged.
 */
#include "connectors/connector_test.hpp"

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "vault/vault.hpp"

namespace velk::connectors {
namespace {

// A password field that begins with these four bullets counts as untouched, whatever follows them.
constexpr std::string_view kMask = "••••";

std::string lower_trimmed(std::string_view s) { return helpers::to_lower(helpers::trim(s)); }

}  // namespace

std::expected<settings::Connectors, std::string> record_to_test(const settings::Connectors& stored,
                                                                const std::optional<settings::Connectors>& given) {
  if (!given) return stored;
  settings::Connectors c = *given;
  // Noted before the merge below, which overwrites the mask and with it the sign that the password
  // was not typed in.
  const bool mail_masked = c.mail_password.starts_with(kMask);
  const bool calendar_masked = c.calendar_password.starts_with(kMask);
  c.mail_password = vault::merge_secret(c.mail_password, stored.mail_password);
  c.calendar_password = vault::merge_secret(c.calendar_password, stored.calendar_password);
  // Port 0 stands for the IMAP-over-TLS default, so 0 stored and 993 given is no change.
  auto port = [](std::uint16_t p) { return p == 0 ? 993 : p; };
  // Host names are compared without regard to case or outer spaces, so retyping the same host in
  // capitals is not refused. With no stored password there is nothing that could reach the wrong
  // server.
  if (mail_masked && !stored.mail_password.empty() &&
      (lower_trimmed(c.imap_host) != lower_trimmed(stored.imap_host) || port(c.imap_port) != port(stored.imap_port)))
    return std::unexpected(std::string(i18n::pick(
        "The mail server changed: enter the password again to test the new server.",
        "Der Mail-Server hat sich geändert: Gib das Passwort noch einmal ein, um den neuen Server zu testen.",
        "El servidor de correo cambió: vuelve a introducir la contraseña para probar el nuevo servidor.")));
  // Case counts here, unlike for the mail host, since the path of a URL may depend on it.
  if (calendar_masked && !stored.calendar_password.empty() &&
      helpers::trim(c.caldav_url) != helpers::trim(stored.caldav_url))
    return std::unexpected(std::string(i18n::pick(
        "The CalDAV address changed: enter the password again to test the new address.",
        "Die CalDAV-Adresse hat sich geändert: Gib das Passwort noch einmal ein, um die neue Adresse zu testen.",
        "La dirección CalDAV cambió: vuelve a introducir la contraseña para probar la nueva dirección.")));
  return c;
}

std::expected<std::string, std::string> connector_test(const settings::Connectors& stored,
                                                       const std::optional<settings::Connectors>& given,
                                                       std::string_view kind, const ConnectorTestOptions& options) {
  auto record = record_to_test(stored, given);
  if (!record) return std::unexpected(record.error());
  if (kind == "mail") {
    // A limit of 1 keeps the test short while still proving login and access to the inbox.
    auto mails = list_mail(*record, "INBOX", "", 1, options.imap);
    if (!mails) return std::unexpected(mails.error());
    if (mails->empty())
      return std::string(i18n::pick("Works – the inbox is empty.", "Klappt – der Posteingang ist leer.",
                                    "Funciona – la bandeja de entrada está vacía."));
    // front() is valid because the empty list has returned above.
    const auto& newest = mails->front();
    return fmt::format("{} {} ({})",
                       i18n::pick("Works – newest mail:", "Klappt – neueste Mail:", "Funciona – correo más reciente:"),
                       newest.subject, newest.date);
  }
  // Uses the same fetch as normal reading, so its window applies: events begun shortly before now
  // are counted too.
  auto events = fetch_calendar_events(*record, 30, options.calendar);
  if (!events) return std::unexpected(events.error());
  return fmt::format("{} {}",
                     i18n::pick("Works – appointments in the next 30 days:", "Klappt – Termine in den nächsten 30 Tagen:",
                                "Funciona – citas en los próximos 30 días:"),
                     events->size());
}

}  // namespace velk::connectors
