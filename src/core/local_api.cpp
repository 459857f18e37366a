#include "core/local_api.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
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

std::chrono::milliseconds local_api_retry_delay(int attempt) {
  if (const char* raw = util::test_env("VELK_LOCAL_API_RETRY_MS"); raw && *raw) {
    std::string_view text(raw);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) return std::chrono::milliseconds(value);
  }
  // 2 s, 4 s, 8 s ... then every 60 s: a port freed soon is taken soon, a port held for good costs
  // one try a minute.
  const int doubling = std::clamp(attempt, 0, 5);
  return std::min(std::chrono::milliseconds(2000LL << doubling), std::chrono::milliseconds(60'000));
}

namespace {

// One try at serving: true when the server runs. The first failure is logged loudly; the retries'
// failures only change the kept state.
bool try_serve(const std::shared_ptr<LocalApiState::Shared>& shared, const vault::Vault& vault,
               const proxy::LocalApiOptions& options, bool first) {
  auto server = std::make_shared<proxy::LocalApiServer>(vault, options);
  std::lock_guard lock(shared->mutex);
  if (shared->server) return true;
  auto started = server->start(shared->port);
  if (!started) {
    shared->error = started.error();
    shared->port_taken = started.error().ends_with(std::strerror(EADDRINUSE));
    if (first) util::log_loud("", "Proxy-Server: " + started.error());
    return false;
  }
  // Port 0 lets the system choose; the sign-in's return address needs the real one.
  shared->port = server->port();
  shared->server = std::move(server);
  shared->error.clear();
  shared->port_taken = false;
  util::logf("PROXY", "lokale API auf 127.0.0.1:{}", shared->port);
  return true;
}

}  // namespace

void start_local_api(AppState& state) {
  auto shared = state.local_api.shared;
  const char* sandbox = std::getenv("VELK_SANDBOX");
  const bool in_cloud = sandbox && std::string_view(sandbox) == "local";
  {
    std::lock_guard lock(shared->mutex);
    if (shared->server || shared->started) return;
    shared->started = true;
    shared->in_cloud = in_cloud;
    shared->port = local_api_port();
  }
  proxy::LocalApiOptions options;
  options.client = state.llm.client;
  options.oauth = state.local_api.oauth;
  options.data_dir = util::data_dir();
  vault::Vault vault = state.vault;
  util::spawn_task("local api", [shared, options = std::move(options), vault, in_cloud](std::stop_token stop) {
    llm_client::ModelClient client = options.client;
    const bool serving = in_cloud || try_serve(shared, vault, options, true);
    // The catalogues load in the background from the start; no call waits for them.
    proxy::openrouter_models(client, false);
    proxy::free_provider_catalogue(client, false);
    if (serving) return;
    // Another program may free the port later (an older run still ending, a tool the user closes):
    // try again, less often as time goes on, until it works or the program ends.
    std::mutex m;
    std::condition_variable_any wake;
    for (int attempt = 0; !stop.stop_requested(); ++attempt) {
      {
        std::unique_lock lock(m);
        // Wakes early only for the program's end.
        wake.wait_for(lock, stop, local_api_retry_delay(attempt), [] { return false; });
      }
      if (stop.stop_requested() || try_serve(shared, vault, options, false)) break;
    }
  });
}

LocalApiStatus local_api_status(const AppState& state) {
  auto& shared = *state.local_api.shared;
  std::lock_guard lock(shared.mutex);
  LocalApiStatus status;
  status.port = shared.port;
  status.error = shared.error;
  if (shared.server) {
    status.state = "running";
  } else if (shared.in_cloud) {
    status.state = "off";
  } else if (!shared.error.empty()) {
    status.state = shared.port_taken ? "port_taken" : "failed";
  } else {
    status.state = "starting";
  }
  return status;
}

}  // namespace velk::core
