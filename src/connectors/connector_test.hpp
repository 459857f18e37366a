#pragma once
// The window's connector test: one real read against the user's mail or calendar server with the
// settings on screen, answered with one short sentence in the user's language.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/calendar.hpp"
#include "connectors/imap.hpp"
#include "settings/app_settings.hpp"

namespace velk::connectors {

struct ConnectorTestOptions {
  ImapOptions imap;
  CalendarOptions calendar;
};

// The record to test: the stored one when none is given; else the given one with its passwords
// resolved (a masked password stands for the stored one, any other is trimmed). A masked password
// is never sent to another server than the stored one: a changed IMAP host or port, or a changed
// CalDAV address, with a masked password is refused.
std::expected<settings::Connectors, std::string> record_to_test(const settings::Connectors& stored,
                                                                const std::optional<settings::Connectors>& given);

// "mail" lists the newest mail of the inbox; any other kind counts the events of the next 30 days.
std::expected<std::string, std::string> connector_test(const settings::Connectors& stored,
                                                       const std::optional<settings::Connectors>& given,
                                                       std::string_view kind, const ConnectorTestOptions& options = {});

}  // namespace velk::connectors
