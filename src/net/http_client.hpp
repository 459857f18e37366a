#pragma once
// The one HTTP client of the program, a small wrapper over libcurl.
//
// An `Exchange` is one request in flight. `Exchange::start` sends the request and returns once the
// response head (status and headers) has arrived; the body is then pulled piece by piece with
// `next_chunk` (streamed answers) or all at once with `read_all`. Every wait has its own limit:
//   connect - establishing the connection;
//   head    - from the start until the response head;
//   idle    - the longest gap between two body pieces (a fresh timer for every wait);
//   total   - the whole exchange (0 = none; streamed answers run without one).
// A stop_token cancels any wait at once. Errors never throw.
// An exchange read to its end leaves its connection kept alive for the next exchange with the same
// origin (scheme, host, port), so a provider call does not connect, nor shake hands, again.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velk::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First header of that name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Limits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds head{0};   // 0 = no limit of its own
  std::chrono::milliseconds idle{0};   // 0 = no limit of its own
  std::chrono::milliseconds total{0};  // 0 = no limit
  std::size_t max_body = 64u << 20;    // bound of read_all
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Redirects followed (to https addresses only); 0 answers a redirect as it comes.
  int max_redirects = 0;
};

// A POST of a JSON body with "Content-Type: application/json".
Request json_post(std::string url, const nlohmann::json& body);

enum class ErrorKind {
  head_timeout,        // no response head within Limits::head
  idle_timeout,        // no body piece within Limits::idle
  timeout,             // the transport's own connect or total limit
  connection_refused,  // nobody listens at the address
  cancelled,           // the stop_token fired
  too_large,           // body beyond Limits::max_body
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  bool is_timeout() const {
    return kind == ErrorKind::head_timeout || kind == ErrorKind::idle_timeout || kind == ErrorKind::timeout;
  }
};

class Exchange {
 public:
  // Sends the request; returns when the head is there.
  static std::expected<std::unique_ptr<Exchange>, Error> start(const Request& request, const Limits& limits,
                                                                std::stop_token stop = {});
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int status() const;
  const Headers& headers() const;
  const std::string* header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body; std::nullopt at its end.
  std::expected<std::optional<std::string>, Error> next_chunk();
  // The rest of the body (bounded by Limits::max_body).
  std::expected<std::string, Error> read_all();

  struct Impl;

 private:
  explicit Exchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// A whole exchange: head and complete body.
std::expected<Response, Error> fetch(const Request& request, const Limits& limits, std::stop_token stop = {});

// A whole exchange whose body goes piece by piece to `on_chunk` (return false to stop reading);
// the result carries status and headers, with an empty body.
std::expected<Response, Error> fetch_streamed(const Request& request, const Limits& limits,
                                              const std::function<bool(std::string_view)>& on_chunk,
                                              std::stop_token stop = {});

// Whether a key may be sent to this address: https anywhere, plain http only to a loopback host
// (127.0.0.0/8, ::1, localhost).
bool is_private_channel(std::string_view url);
// The standard reason phrase of an HTTP status ("Not Found" for 404), or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found": the status code, a blank and its reason phrase.
std::string status_text(int status);

// The host part of an http(s) address, lower-cased, without port or brackets; empty when unreadable.
std::string url_host(std::string_view url);

}  // namespace velk::net
