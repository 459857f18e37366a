/*
 * Rewrites runtime names in a finished text according to one process-wide setting. Exempt keys are
 * checked first and return before the setting is read; other texts go through replacements chosen
 * by the runtime current at that call.
 */
#include "util/error_text.hpp"

#include "util/ascii.hpp"

#include <array>
#include <atomic>

namespace velk::util {
namespace {

// Relaxed access is enough because the value stands alone and no other data is published with it.
std::atomic<SandboxRuntime> g_runtime{SandboxRuntime::wsl};

constexpr std::array<std::string_view, 4> kExempt = {"dg_invalid_name", "wsl_requires_windows",
                                                     "wsl_install_windows_only", "auto_install_windows_only"};

}  // namespace

void set_sandbox_runtime(SandboxRuntime runtime) { g_runtime.store(runtime, std::memory_order_relaxed); }
SandboxRuntime sandbox_runtime() { return g_runtime.load(std::memory_order_relaxed); }

std::string error_text(std::string_view key, std::string_view text) {
  for (auto exempt : kExempt)
    if (key == exempt) return std::string(text);
  switch (sandbox_runtime()) {
    case SandboxRuntime::container: {
      constexpr std::string_view kLabel = "Container";
      // Neither replacement produces the other's search text, so their nesting order does not
      // affect the result.
      return replace_all(replace_all(std::string(text), "wsl --import", "container import"), "WSL2", kLabel);
    }
    case SandboxRuntime::vm: return replace_all(std::string(text), "WSL2", "VM");
    // On this system the sandbox no container or virtual machine replaced is the bubblewrap root.
    case SandboxRuntime::wsl: return replace_all(std::string(text), "WSL2", "bubblewrap");
  }
  return std::string(text);
}

}  // namespace velk::util
