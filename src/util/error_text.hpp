#pragma once
// The last step every localised user text takes before it reaches the window: the catalogue
// speaks of WSL2, and its mentions are changed to the name of the runtime in use: the bubblewrap
// root of this system, a container or a virtual machine. Texts about the host system itself are
// left alone.
//
//   std::string shown = util::error_text("sandbox_import_failed", filled_text);
#include <string>
#include <string_view>

namespace velk::util {

enum class SandboxRuntime { wsl, container, vm };

// The runtime in use; the sandbox sets it once it knows (WSL until then). Lock-free.
void set_sandbox_runtime(SandboxRuntime runtime);
SandboxRuntime sandbox_runtime();

// In a container: "wsl --import" becomes "container import" and "WSL2" becomes "Container"; in a
// virtual machine "WSL2" becomes "VM"; in the bubblewrap root "WSL2" becomes "bubblewrap". For the
// keys that speak of the host system ("dg_invalid_name", "wsl_requires_windows",
// "wsl_install_windows_only", "auto_install_windows_only") the text is returned unchanged. Plain,
// case-sensitive replacements of every occurrence; "WSL" alone and "wsl --install" are never
// touched.
std::string error_text(std::string_view key, std::string_view text);

}  // namespace velk::util
