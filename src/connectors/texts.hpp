#pragma once
// What the mail and calendar tools write: the lines for the model, the pages shown on the live
// desktop, the iCalendar escaping and the reading of the tools' inputs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/ics.hpp"
#include "connectors/imap.hpp"
#include "settings/app_settings.hpp"

namespace velk::connectors {

struct MailMessage {
  std::string from;
  std::string to;
  std::string subject;
  std::string date;
  std::string body;
  std::vector<std::string> attachments;
};

struct MailListRequest {
  std::string folder;
  std::string search;
  std::uint64_t count = 15;
};
// "[folder] [| search terms or unread] [| count]"; a lone "unread"/"ungelesen" lists unread mail.
MailListRequest parse_mail_list_input(std::string_view input);

// "#<uid> <date> | <from> | <subject>[ (unread)]" per mail; "(no mail)" for none.
std::string render_mail_list(const std::vector<MailSummary>& mails);
// Headers, attachments and the body (cut to 12,000 characters with "\n…").
std::string render_mail_message(const MailMessage& m);
// A standalone HTML page of the message for the live desktop.
std::string mail_message_html_page(const MailMessage& m);
// "<start> – <end time or all day> | <title>[ @ <place>]" per event; "(no events)" for none.
std::string render_calendar_events(const std::vector<CalendarEvent>& events);
// A standalone HTML page of the events, grouped by day.
std::string calendar_html_page(const std::vector<CalendarEvent>& events, std::string_view title);

// Control characters other than "\n" removed; "\" ";" "," escaped and "\n" written as "\n".
std::string ics_escape(std::string_view text);
// "&" "<" ">" and '"' as entities.
std::string html_text(std::string_view text);
// A mail's HTML body as text: script, style and head dropped, line breaks kept, tags removed,
// common entities decoded, lines trimmed and empty ones dropped.
std::string mail_html_to_text(std::string_view html);

// The prompt section that describes the mail and calendar tools, or "" when neither is set up.
std::string mail_calendar_tool_help(const settings::Connectors& c);

}  // namespace velk::connectors
