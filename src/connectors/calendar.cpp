/*
 * Reads events over HTTP from a CalDAV collection or a plain iCalendar address, and writes single
 * events with PUT. A CalDAV address wins when both are set. Either way the answer is checked for
 * its status, turned into UTF-8 and parsed into one list, which is then cut to the time window,
 * sorted and freed of neighbouring duplicates. Requests share the same limits and stop token, and
 * a password is checked against the address before a request carrying it is built.
 */
#include "connectors/calendar.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <chrono>

#include "connectors/local_time.hpp"
#include "connectors/server_answers.hpp"
#include "helpers/unicode.hpp"
#include "net/http_client.hpp"
#include "vault/vault.hpp"

namespace velk::connectors {
namespace {

// A clock given in the options replaces the system clock, which lets a caller fix the window.
std::int64_t now_seconds(const CalendarOptions& o) {
  if (o.now) return o.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Connecting and the whole request get the same time budget, so a slow connect uses up time meant
// for the body. The body limit is 32 << 20 = 33,554,432 bytes (32 MiB).
net::Limits limits(const CalendarOptions& o) {
  net::Limits l;
  l.connect = o.timeout;
  l.total = o.timeout;
  l.max_body = 32u << 20;
  return l;
}

std::string basic_auth(std::string_view user, std::string_view password) {
  return "Basic " + vault::base64_encode(std::string(user) + ":" + std::string(password));
}

// The charset parameter of a Content-Type, lower-cased; empty when none.
std::string charset_of(const std::string* content_type) {
  if (content_type == nullptr) return {};
  std::string lower = helpers::to_lower(*content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // Skips the 8 characters of "charset=". For text/calendar; charset="ISO-8859-1"; x=1 the rest is
  // cut at the semicolon and the quotes are removed, leaving iso-8859-1.
  auto value = std::string_view(lower).substr(at + 8);
  auto end = value.find_first_of(";, \t");
  // Without a delimiter `end` is npos, and substr then takes the whole rest.
  value = value.substr(0, end);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The body as UTF-8 text in the charset its type names.
std::expected<std::string, std::string> body_text(const net::Response& response) {
  std::string charset = charset_of(net::find_header(response.headers, "content-type"));
  // These charsets need no conversion; a missing one is taken as UTF-8. The bytes are passed on
  // without a check.
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return response.body;
  gsize written = 0;
  GError* error = nullptr;
  // The length is given in bytes, so the body needs no terminating zero. On failure the result is
  // null and nothing has to be freed but the error.
  gchar* converted = g_convert(response.body.data(), gssize(response.body.size()), "UTF-8", charset.c_str(), nullptr,
                               &written, &error);
  if (converted == nullptr) {
    // The message is copied before g_error_free() releases the memory it lives in.
    std::string why = error ? error->message : "unknown charset";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("The calendar answer could not be decoded ({}): {}", charset, why));
  }
  // Copied by the written length, so a zero byte in the text does not cut it short; the GLib
  // buffer is then released with g_free().
  std::string out(converted, written);
  g_free(converted);
  return out;
}

// A cancelled request gets a fixed word; for other failures the client's own message is shown.
std::string fetch_error(const net::Error& e) {
  return fmt::format("Calendar: {}", e.kind == net::ErrorKind::cancelled ? std::string("cancelled") : e.message);
}

}  // namespace

std::string http_status_text(int status) {
  static const std::pair<int, std::string_view> kPhrases[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {207, "Multi-Status"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"}, {410, "Gone"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
      {423, "Locked"}, {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {507, "Insufficient Storage"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", code, phrase);
  // A code without an entry, such as 418, gives "418".
  return std::to_string(status);
}

// The same window is used twice: the time-range filter selects the events, and expand asks the
// server to send each repetition within the window as an event of its own. Both texts go into the
// XML unescaped, so they must be plain timestamps.
std::string report_body(std::string_view start, std::string_view end) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
      "  <D:prop><C:calendar-data><C:expand start=\"{0}\" end=\"{1}\"/></C:calendar-data></D:prop>\n"
      "  <C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:time-range start=\"{0}\" "
      "end=\"{1}\"/></C:comp-filter></C:comp-filter></C:filter>\n"
      "</C:calendar-query>",
      start, end);
}

std::optional<std::string> clear_text_refusal(std::string_view url, std::string_view password) {
  // Without a password there is nothing to protect, so the address is not looked at.
  if (password.empty() || net::is_private_channel(url)) return std::nullopt;
  return std::string(
      "Calendar: the CalDAV address must begin with https:// so that the password is never sent in the clear.");
}

std::expected<std::vector<CalendarEvent>, std::string> fetch_calendar_events(const settings::Connectors& c,
                                                                            std::int64_t days,
                                                                            const CalendarOptions& options) {
  const std::int64_t now = now_seconds(options);
  // One hour back keeps a meeting that has just begun in the list.
  const std::int64_t window_start = now - 3600;
  // The clamp bounds the window whatever the caller passes: 0 days becomes 1 (86,400 seconds), 365
  // becomes 120 (10,368,000 seconds).
  const std::int64_t window_end = now + std::clamp<std::int64_t>(days, 1, 120) * 86400;

  std::vector<CalendarEvent> events;
  const std::string caldav(helpers::trim(c.caldav_url));
  if (!caldav.empty()) {
    // Comes before the request is built, so a refused address never sees the Authorization header.
    if (auto refusal = clear_text_refusal(caldav, c.calendar_password)) return std::unexpected(*refusal);
    net::Request request;
    request.method = "REPORT";
    request.url = caldav;
    // The user name is trimmed, but the password is sent as stored, spaces included. Depth 1 makes
    // the report cover the objects directly inside the collection.
    request.headers = {{"Authorization", basic_auth(helpers::trim(c.calendar_user), c.calendar_password)},
                       {"Depth", "1"},
                       {"Content-Type", "application/xml; charset=utf-8"},
                       {"User-Agent", "VELK"}};
    request.body = report_body(format_utc_compact(window_start), format_utc_compact(window_end));
    auto response = net::fetch(request, limits(options), options.stop);
    if (!response) return std::unexpected(fetch_error(response.error()));
    // The whole 2xx range is accepted because a REPORT is normally answered with 207 Multi-Status.
    if (response->status < 200 || response->status > 299)
      return std::unexpected(fmt::format("Calendar: HTTP {} – check the CalDAV address, user and password.",
                                         http_status_text(response->status)));
    auto text = body_text(*response);
    if (!text) return std::unexpected(text.error());
    // The iCalendar parser is handed in as a callback, so both branches fill the same event list
    // and share the steps below.
    events = calendar_data_events(*text, [](std::string_view ics) { return parse_ics_events(ics); });
  } else {
    std::string url(helpers::trim(c.ics_url));
    for (auto at = url.find("webcal://"); at != std::string::npos; at = url.find("webcal://", at))
      url.replace(at, 9, "https://");
    net::Request request;
    request.url = url;
    request.headers = {{"User-Agent", "VELK"}};
    auto response = net::fetch(request, limits(options), options.stop);
    if (!response) return std::unexpected(fetch_error(response.error()));
    // An error page is no calendar: say so instead of answering with no events.
    if (response->status < 200 || response->status > 299)
      return std::unexpected(
          fmt::format("Calendar: HTTP {} – check the iCal address.", http_status_text(response->status)));
    auto text = body_text(*response);
    if (!text) return std::unexpected(text.error());
    events = parse_ics_events(*text);
  }

  std::vector<CalendarEvent> kept;
  // An iCalendar address returns its whole calendar, so the window is applied here as well. The
  // extra day is for all-day events: at 18:00 today's entry started 64,800 seconds ago, well
  // before the one-hour margin.
  for (auto& e : events)
    if (e.start_ts >= window_start - 86400 && e.start_ts <= window_end) kept.push_back(std::move(e));
  // Stable, so events with the same start keep the order in which they arrived.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const CalendarEvent& a, const CalendarEvent& b) { return a.start_ts < b.start_ts; });
  // unique() compares neighbours, so equal events are merged when the sort has put them side by
  // side.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::expected<int, std::string> put_calendar_object(std::string_view url, std::string_view user,
                                                    std::string_view password, std::string_view ics,
                                                    const CalendarOptions& options) {
  // The same check as for reading, again before the header with the password exists.
  if (auto refusal = clear_text_refusal(url, password)) return std::unexpected(*refusal);
  net::Request request;
  request.method = "PUT";
  request.url = std::string(url);
  // If-None-Match with "*" lets the PUT succeed only where no object exists yet; otherwise the
  // server answers 412 and the existing event stays as it is.
  request.headers = {{"Authorization", basic_auth(user, password)},
                     {"Content-Type", "text/calendar; charset=utf-8"},
                     {"If-None-Match", "*"},
                     {"User-Agent", "VELK"}};
  request.body = std::string(ics);
  auto response = net::fetch(request, limits(options), options.stop);
  if (!response) return std::unexpected(fetch_error(response.error()));
  // Any HTTP status, 412 or 500 included, comes back as a value, so the caller has to judge it.
  // The error side holds the refusal and transport failures.
  return response->status;
}

}  // namespace velk::connectors
