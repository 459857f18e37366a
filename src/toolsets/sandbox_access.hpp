#pragma once
// The installer's road into the real sandbox: readiness from the sandbox layer, scripts through the
// command channel, and the streaming run of an install script whose standard-output lines (apt's
// status) arrive while it works.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "sandbox/state.hpp"
#include "toolsets/installer.hpp"

namespace velk::toolsets {

SandboxAccess sandbox_access(const sandbox::SandboxHandle& handle);

// Runs `script` as `user` in a shell in the sandbox under `limit`: every standard-output line goes
// to `on_line` as it comes (at most 64 KiB of it are kept), standard error is collected. After the
// limit the run is killed: code 124 and "Command timed out after <N>s and was killed.".
std::expected<SandboxOutput, std::string> run_streaming(std::string_view user, std::string_view script,
                                                        std::chrono::seconds limit,
                                                        const std::function<void(std::string_view line)>& on_line);

}  // namespace velk::toolsets
