#pragma once
// A client of the running program's local API as the mesh's tests use it: streamed chat
// completions, and the text of their server-sent events.
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "net/http_client.hpp"

namespace velk::app::testing {

// A chat completion request of `body` to the local API on `port`, and the time it may take.
inline net::Request api_request(int port, const std::string& token, const nlohmann::json& body) {
  net::Request request = net::json_post("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", body);
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.headers.push_back({"Host", "localhost:" + std::to_string(port)});
  return request;
}
inline net::Limits api_limits() {
  net::Limits limits;
  limits.total = std::chrono::seconds(120);
  return limits;
}

// A streamed chat completion of `messages` from the local API on `port`: its body, piece by piece
// to `on_piece` (the body so far).
inline std::expected<std::string, std::string> api_stream(int port, const std::string& token,
                                                          const nlohmann::json& messages,
                                                          const std::function<void(const std::string&)>& on_piece = {}) {
  auto exchange = net::Exchange::start(api_request(port, token, {{"stream", true}, {"messages", messages}}), api_limits());
  if (!exchange) return std::unexpected(exchange.error().message);
  if ((*exchange)->status() != 200) return std::unexpected("HTTP " + std::to_string((*exchange)->status()));
  std::string body;
  for (;;) {
    auto piece = (*exchange)->next_chunk();
    if (!piece) return std::unexpected(piece.error().message);
    if (!*piece) break;
    body += **piece;
    if (on_piece) on_piece(body);
  }
  return body;
}

// The same for one user message.
inline std::expected<std::string, std::string> api_stream(int port, const std::string& token, const std::string& prompt,
                                                          const std::function<void(const std::string&)>& on_piece = {}) {
  return api_stream(port, token, nlohmann::json::array({{{"role", "user"}, {"content", prompt}}}), on_piece);
}

// The content of a server-sent event stream's chunks, joined.
inline std::string streamed_text(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    auto end = body.find("\n\n", at);
    nlohmann::json chunk = nlohmann::json::parse(body.substr(at + 6, end - at - 6), nullptr, false);
    at = end == std::string::npos ? body.size() : end;
    if (!chunk.is_object() || !chunk.contains("choices")) continue;
    for (const auto& c : chunk["choices"])
      if (c.contains("delta") && c["delta"].contains("content") && c["delta"]["content"].is_string())
        out += c["delta"]["content"].get<std::string>();
  }
  return out;
}

}  // namespace velk::app::testing
