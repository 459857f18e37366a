#pragma once
// The mail connector's IMAP client: one connection per operation, implicit TLS (certificate and
// host name checked against the system's trusted roots, or a test's own CA), LOGIN, a few tagged
// commands, LOGOUT. Every wait has a limit and the caller's stop_token cancels any of them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.hpp"

namespace velk::connectors {

struct ImapOptions {
  std::chrono::milliseconds connect{30'000};    // name resolution and TCP connect together
  std::chrono::milliseconds handshake{30'000};  // the TLS handshake
  std::chrono::milliseconds greeting{30'000};   // the server's first line
  std::chrono::milliseconds response{120'000};  // one whole command response, literals included
  std::chrono::milliseconds write{30'000};      // writing one command
  // One whole command response: its lines and literals together (a literal also counts 64 bytes
  // of upkeep, so empty ones add up too).
  std::size_t max_response = (64u << 20) + (8u << 20);
  std::string ca_file;  // empty: the system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured)
  std::stop_token stop;
};

using Deadline = std::chrono::steady_clock::time_point;

// A byte stream under the IMAP reader: TLS over TCP in the program, scripted bytes in tests.
struct StreamError {
  enum class Kind { timeout, cancelled, failed } kind = Kind::failed;
  std::string message;
};
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `size` bytes; 0 at the end of the stream.
  virtual std::expected<std::size_t, StreamError> read_some(char* data, std::size_t size, Deadline deadline) = 0;
  // At least one byte unless it fails.
  virtual std::expected<std::size_t, StreamError> write_some(const char* data, std::size_t size, Deadline deadline) = 0;
};

struct ImapConnection {
  std::unique_ptr<ByteStream> stream;
  std::string buffer;       // bytes read ahead (at most 8192 per read)
  std::size_t buffer_at = 0;
  std::uint32_t tag = 0;    // incremented before each command: LOGIN is a1
  ImapOptions options;
};

struct ImapResponse {
  std::string text;                   // every line with its line end; literals as \x01<index>\x01
  std::vector<std::string> literals;  // byte for byte
  bool ok = false;                    // the tagged line says OK
};

struct MailSummary {
  std::uint32_t uid = 0;
  std::string from;
  std::string subject;
  std::string date;   // local "%Y-%m-%d %H:%M", empty when absent or unreadable
  bool unread = false;
  bool operator==(const MailSummary&) const = default;
};

inline constexpr std::size_t kMaxLiteral = 64u << 20;

// Connects, reads the greeting and logs in. Errors are English sentences for the model and the
// window ("IMAP <host>:<port> does not answer.", "IMAP TLS: ...", "E-mail login refused: ...").
std::expected<ImapConnection, std::string> imap_connect(const settings::Connectors& c, const ImapOptions& options = {});
// The same over a stream a test provides (no TCP, no TLS): greeting and LOGIN.
std::expected<ImapConnection, std::string> imap_connect_over(std::unique_ptr<ByteStream> stream,
                                                             const settings::Connectors& c, ImapOptions options);
// One tagged command and its whole response. A NO or BAD is a response with ok false.
std::expected<ImapResponse, std::string> imap_command(ImapConnection& connection, std::string_view command);
// LOGOUT, its answer waited for and ignored; then the connection is closed.
void imap_logout(ImapConnection&& connection);
// A quoted string: control characters removed, "\" and '"' escaped.
std::string imap_quote(std::string_view text);
// "INBOX" for an empty folder and for "inbox" or "posteingang" in any case; else the folder trimmed.
std::string imap_folder_name(std::string_view folder);

// The newest `count` (1 to 50) mails of a folder, highest UID first. `search`: "unread" or
// "ungelesen" for unseen mails, empty for all, anything else searched in From, Subject and body.
std::expected<std::vector<MailSummary>, std::string> list_mail(const settings::Connectors& c, std::string_view folder,
                                                              std::string_view search, std::uint64_t count,
                                                              const ImapOptions& options = {});
// The same on a connection that is already logged in (consumed).
std::expected<std::vector<MailSummary>, std::string> list_mail_on(ImapConnection&& connection, std::string_view folder,
                                                                 std::string_view search, std::uint64_t count);
// The summaries of a UID FETCH response, in response order.
std::vector<MailSummary> parse_fetch_summaries(const ImapResponse& response);

}  // namespace velk::connectors
