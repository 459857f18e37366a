#include "core/local_api.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "llm_client/catalogue.hpp"
#include "proxy/server.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/tasks.hpp"
#include "util/build_values.hpp"

namespace velk::core {

std::uint16_t local_api_port() {
  if (const char* raw = util::test_env("VELK_LOCAL_API_PORT"); raw && *raw) {
    std::string_view text(raw);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value <= 65535)
      return static_cast<std::uint16_t>(value);
    util::logf("PROXY", "VELK_LOCAL_API_PORT ignoriert: {}", text);
  }
  return proxy::kDefaultPort;
}

void start_local_api(AppState& state) {
  auto shared = state.local_api.shared;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->server) return;
    shared->port = local_api_port();
  }
  const char* sandbox = std::getenv("VELK_SANDBOX");
  const bool in_cloud = sandbox && std::string_view(sandbox) == "local";
  proxy::LocalApiOptions options;
  options.client = state.llm.client;
  options.oauth = state.local_api.oauth;
  options.data_dir = util::data_dir();
  vault::Vault vault = state.vault;
  util::spawn_task("local api", [shared, options = std::move(options), vault, in_cloud](std::stop_token) mutable {
    llm_client::ModelClient client = options.client;
    if (!in_cloud) {
      auto server = std::make_shared<proxy::LocalApiServer>(vault, std::move(options));
      std::lock_guard lock(shared->mutex);
      if (!shared->server) {
        if (auto started = server->start(shared->port); started) {
          // Port 0 lets the system choose; the sign-in's return address needs the real one.
          shared->port = server->port();
          shared->server = std::move(server);
          util::logf("PROXY", "lokale API auf 127.0.0.1:{}", shared->port);
        } else {
          util::logf("", "Proxy-Server: {}", started.error());
        }
      }
    }
    // The catalogues load in the background from the start; no call waits for them.
    proxy::openrouter_models(client, false);
    proxy::free_provider_catalogue(client, false);
  });
}

}  // namespace velk::core
