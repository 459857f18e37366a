#pragma once
// Mail messages through GMime: reading a message or a header block, and building the plain-text
// message that mail_send hands to SMTP.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::connectors {

struct ParsedMail {
  std::string from;                  // "Name <addr>", else the address, else the name, else ""
  std::vector<std::string> to;       // addresses of To, without names
  std::string subject;               // decoded
  std::optional<std::int64_t> date;  // the Date header as Unix seconds
  std::optional<std::string> text;   // the first text/plain body part
  std::optional<std::string> html;   // the first text/html body part
  std::vector<std::string> attachments;  // one name per attachment part, in part order
};

// None when the bytes are not a message GMime accepts.
std::optional<ParsedMail> parse_mail(std::string_view bytes);

// One mailbox: a bare address or "Name <address>". None for anything else (a group, a list of
// several, no "@", an empty local part or domain, white space or control characters inside).
struct Mailbox {
  std::string name;
  std::string address;
};
std::optional<Mailbox> parse_mailbox(std::string_view text);

// The message bytes (CRLF line ends) with From, To, Subject, Date, Message-ID, MIME-Version and
// "Content-Type: text/plain; charset=utf-8", the body in the transfer encoding it needs.
// Fails when there is no recipient.
std::expected<std::string, std::string> build_plain_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                                             std::string_view subject, std::string_view body);

}  // namespace velk::connectors
