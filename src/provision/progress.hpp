#pragma once
// Changes of the shared progress record, each under its lock and announced to its observer.
#include <functional>
#include <optional>

#include "sandbox/state.hpp"

namespace velk::provision {

// Sets the phase, the fraction when one is given, and empties the detail.
void set_progress(const sandbox::SandboxHandle& sandbox, sandbox::Phase phase, std::optional<float> fraction);
// The work is over: no phase, no step (the detection after it stores the real state).
void end_work(const sandbox::SandboxHandle& sandbox);
// Any other change of the record.
void update_progress(const sandbox::SandboxHandle& sandbox, const std::function<void(sandbox::SandboxProgress&)>& change);

}  // namespace velk::provision
