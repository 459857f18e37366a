/*
 * Sends the skills' GET requests and words HTTP status codes for messages. Callers build addresses
 * from cloud_base or the address table and pass them to skills_get, which adds the User-Agent and
 * the limits. It hands on the response as the client gives it, so a caller that cares about the
 * status checks it and can use status_text for the message.
 */
#include "skills/cloud.hpp"

#include "net/endpoints.hpp"

namespace velk::skills {

std::string cloud_base() { return net::endpoints::cloud_base(); }

std::expected<net::Response, net::Error> skills_get(const std::string& url, std::size_t max_body,
                                                    std::chrono::milliseconds limit) {
  net::Request request;
  request.url = url;
  request.headers.push_back({"User-Agent", "VELK-skills"});
  net::Limits limits;
  // The one limit is used twice, for connecting and for the whole request, so a caller that
  // shortens it shortens both.
  limits.connect = limit;
  limits.total = limit;
  limits.max_body = max_body;
  return net::fetch(request, limits);
}

// Returns number and phrase together, so 404 gives "404 Not Found". A code outside the table, such
// as 599, gives the fixed text without its number.
std::string status_text(int status) {
  struct Phrase {
    int code;
    const char* text;
  };
  // The search goes through the entries one by one, so their order has no effect, and a new code
  // can be added anywhere as long as it appears once.
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases)
    if (p.code == status) return std::to_string(status) + " " + p.text;
  return "<unknown status code>";
}

}  // namespace velk::skills
