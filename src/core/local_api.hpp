#pragma once
// Starting the local OpenAI-compatible API (proxy::LocalApiServer) with the running state.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/app_state.hpp"

namespace velk::core {

// The port: VELK_LOCAL_API_PORT when it holds a port number, 0 meaning any free port (tests run
// several programs at once), else 18493.
std::uint16_t local_api_port();

// Once per run, as a start-up task: serves the local API on 127.0.0.1 (not in an instance that
// runs in the cloud, VELK_SANDBOX=local), then brings OpenRouter's model list up to date. When the
// port cannot be bound it writes "[VELK] Proxy-Server: <error>" to the log and to the standard
// error the program started with, goes on without the server and tries again after
// local_api_retry_delay, until the server runs or the program ends.
void start_local_api(AppState& state);

// The wait before retry `attempt` (0, 1, ...): growing from 2 s to a minute; VELK_LOCAL_API_RETRY_MS
// (tests) sets one fixed wait.
std::chrono::milliseconds local_api_retry_delay(int attempt);

// What the window shows of the local API.
struct LocalApiStatus {
  // "running", "starting" (not tried yet), "port_taken" (another program holds the port; retried),
  // "failed" (another reason; retried), "off" (an instance in the cloud serves none).
  std::string state;
  std::uint16_t port = 0;  // where it listens, or would
  std::string error;       // the last failure's text, while not running
};
LocalApiStatus local_api_status(const AppState& state);

}  // namespace velk::core
