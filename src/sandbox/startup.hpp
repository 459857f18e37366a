#pragma once
// The sandbox's work at application start.
#include <functional>
#include <string>

#include "sandbox/state.hpp"

namespace velk::sandbox {

// In a background task: chooses the runtime from the setting `sandbox_engine` (unless local mode
// or an earlier choice) and logs "[VELK][SANDBOX] Engine: <engine>", the engine that runs it
// ("bubblewrap" or "qemu"; local mode: the engine's description); then detects the sandbox and, once it is ready, runs `when_ready` (the network
// guard and the program confinement). Returns at once.
void start_sandbox_tasks(const SandboxHandle& sandbox, std::string engine_setting,
                         std::function<void()> when_ready = {});

}  // namespace velk::sandbox
