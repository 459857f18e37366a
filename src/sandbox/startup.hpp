#pragma once
// The sandbox's work at application start.
#include <string>

#include "sandbox/state.hpp"

namespace velk::sandbox {

// In a background task: chooses the runtime from the setting `sandbox_engine` (unless local mode
// or an earlier choice) and logs "[VELK][SANDBOX] Engine: <word>" (local mode: the engine's
// description). Returns at once.
void start_sandbox_tasks(const SandboxHandle& sandbox, std::string engine_setting);

}  // namespace velk::sandbox
