#pragma once
// Sending one message over SMTP with libcurl: either plain text that must upgrade with STARTTLS
// before anything else, or TLS from the first byte. The mail tools choose STARTTLS for the ports
// 587 and 25 and implicit TLS for every other port.
#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velk::connectors {

struct SmtpOptions {
  std::chrono::milliseconds timeout{30'000};
  std::string ca_file;  // empty: the system's trusted roots
  std::stop_token stop;
};

struct SmtpJob {
  std::string host;
  std::uint16_t port = 465;
  bool starttls = false;           // plain text first, then STARTTLS (smtp_uses_starttls of the port)
  std::string user;
  std::string password;            // as stored
  std::string from;                // envelope sender address
  std::vector<std::string> to;     // envelope recipient addresses
  std::string message;             // the whole message, CRLF line ends
};

// True for the ports that upgrade with STARTTLS (587 and 25).
bool smtp_uses_starttls(std::uint16_t port);

// Errors: "Invalid SMTP host: <host>" before any connection (the client cannot be prepared), else
// the transfer's failure in libcurl's words.
enum class SmtpFailure { prepare, send };
struct SmtpError {
  SmtpFailure kind = SmtpFailure::send;
  std::string message;
};
std::expected<void, SmtpError> smtp_send(const SmtpJob& job, const SmtpOptions& options = {});

}  // namespace velk::connectors
