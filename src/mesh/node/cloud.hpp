#pragma once
// The mesh's requests to the maker's cloud: JSON in, JSON or a short error text out, with the
// user's login token as a bearer token and one time limit for the whole exchange.
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velk::mesh {

// What the cloud link hands out while the user is signed in.
struct CloudAccess {
  std::string base;      // no trailing "/"
  std::string token;     // the login token; a secret, never logged
  net::Headers headers;  // the cloud's request headers (x-velk-app, ...)
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds total{20'000};  // the whole exchange, answer body included
};

// The address followed directly by `path` ("/api/..." with its query).
std::expected<nlohmann::json, std::string> cloud_get_json(const CloudAccess& access, std::string_view path);
std::expected<nlohmann::json, std::string> cloud_post_json(const CloudAccess& access, std::string_view path,
                                                           const nlohmann::json& body);

// A body that is empty or no JSON reads as null. 2xx answers the value (an "error" member
// included); any other status fails with the body's "error" text, else "http_<status>".
std::expected<nlohmann::json, std::string> read_json_answer(int status, std::string_view body);

}  // namespace velk::mesh
