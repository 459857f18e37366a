#pragma once
// The local OpenAI-compatible API: one loopback HTTP server (127.0.0.1 only, the same server as
// the window's bridge, TCP_NODELAY on every connection, keep-alive) through which programs on this
// computer use the system's model routes.
//
//   GET  /health               the client status               local origin, switch, token
//   GET  /v1/models            the free models (OpenAI list)    local origin, switch, token
//   POST /v1/chat/completions  one completion (chat_endpoint)   local origin, switch, token
//   GET  /oauth/callback       the OpenRouter sign-in's return  local origin
//   anything else: 404 (empty); a known path with another method: 405 (empty).
//
// Guards, in order: the local-origin test (403 "VELK: only local requests are accepted"), then for
// the three API routes the setting `local_api` (404 "VELK: the local interface is switched off
// (Settings → Security)") and the bearer token of local-api.token (401 "VELK: missing or wrong
// token", www-authenticate: Bearer). Settings and token are read on every request, so switching
// the API and renewing the token take effect at once. A refused request's body is never read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "llm_client/client.hpp"
#include "proxy/oauth.hpp"
#include "vault/vault.hpp"

namespace velk::proxy {

inline constexpr std::uint16_t kDefaultPort = 18493;

struct LocalApiOptions {
  llm_client::ModelClient client;
  OAuthSlot oauth;
  std::filesystem::path data_dir;             // local-api.token and oauth_verifier.txt; empty: util::data_dir()
  std::size_t max_body = 32u << 20;           // larger request bodies get 413
  std::chrono::milliseconds arrival{10'000};  // how long a request's head and body may take to arrive
};

class LocalApiServer {
 public:
  LocalApiServer(vault::Vault vault, LocalApiOptions options);
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  // Binds 127.0.0.1:<port> (0: a free port) and serves on a thread of its own. Error when the
  // port cannot be bound: "Proxy-Port <port> belegt: <system's text>".
  std::expected<void, std::string> start(std::uint16_t port);
  // Stops serving (also done by the destructor).
  void stop();
  // The bound port (0 before start).
  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::proxy
