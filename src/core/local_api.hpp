#pragma once
// Starting the local OpenAI-compatible API (proxy::LocalApiServer) with the running state.
#include <cstdint>

#include "core/app_state.hpp"

namespace velk::core {

// The port: VELK_LOCAL_API_PORT when it holds a port number, 0 meaning any free port (tests run
// several programs at once), else 18493.
std::uint16_t local_api_port();

// Once per run, as a start-up task: serves the local API on 127.0.0.1 (not in an instance that
// runs in the cloud, VELK_SANDBOX=local), logs "[VELK] Proxy-Server: <error>" when the port
// cannot be bound and goes on without it, then brings OpenRouter's model list up to date.
void start_local_api(AppState& state);

}  // namespace velk::core
