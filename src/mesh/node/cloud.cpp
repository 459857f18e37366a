/*
 * Sends one JSON request to the cloud and turns the answer into a JSON value or an error text. GET
 * and POST meet in send(), which checks the address, adds the headers, runs the exchange under the
 * caller's limits and hands status and body to read_json_answer(). A refused address, a transport
 * failure and an HTTP failure all come back as the error of the same std::expected.
 */
#include "mesh/node/cloud.hpp"

#include <fmt/format.h>

namespace velk::mesh {
namespace {

std::expected<nlohmann::json, std::string> send(const CloudAccess& access, std::string method, std::string_view path,
                                                const nlohmann::json* body) {
  net::Request request;
  request.method = std::move(method);
  request.url = access.base + std::string(path);
  // The bearer token travels only over https (plain http only to this computer).
  if (!net::is_private_channel(request.url)) return std::unexpected("not https: " + access.base);
  request.headers = access.headers;
  request.headers.push_back({"authorization", "Bearer " + access.token});
  // A null pointer means no body and no content-type; a JSON null behind the pointer is still
  // sent, as the text null.
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = body->dump();
  }
  net::Limits limits;
  limits.connect = access.connect;
  limits.total = access.total;
  auto answer = net::fetch(request, limits);
  if (!answer) return std::unexpected(answer.error().message);
  return read_json_answer(answer->status, answer->body);
}

}  // namespace

std::expected<nlohmann::json, std::string> cloud_get_json(const CloudAccess& access, std::string_view path) {
  return send(access, "GET", path, nullptr);
}

std::expected<nlohmann::json, std::string> cloud_post_json(const CloudAccess& access, std::string_view path,
                                                           const nlohmann::json& body) {
  return send(access, "POST", path, &body);
}

std::expected<nlohmann::json, std::string> read_json_answer(int status, std::string_view body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) value = nullptr;
  if (status >= 200 && status <= 299) return value;
  if (value.is_object()) {
    auto error = value.find("error");
    // Only a string counts: 403 with {"error":7} falls through to "http_403", while an empty
    // string is passed on as an empty error text.
    if (error != value.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  }
  return std::unexpected(fmt::format("http_{}", status));
}

}  // namespace velk::mesh
