#include "util/error_text.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

struct RuntimeGuard {
  ~RuntimeGuard() { set_sandbox_runtime(SandboxRuntime::wsl); }
};

TEST(ErrorText, AdaptsWsl2MentionsToTheRuntimeInUse) {
  RuntimeGuard guard;
  struct Case {
    SandboxRuntime runtime;
    std::string key, text, want;
  };
  const Case cases[] = {
      {SandboxRuntime::container, "sandbox_import_failed", "wsl --import failed: disk full",
       "container import failed: disk full"},
      {SandboxRuntime::vm, "sandbox_import_failed", "wsl --import failed: x", "wsl --import failed: x"},
      {SandboxRuntime::vm, "wsl_installed_restart", "WSL2 has been installed. Restart Windows to finish the setup.",
       "VM has been installed. Restart Windows to finish the setup."},
      {SandboxRuntime::container, "wsl_installed_restart", "WSL2 has been installed.", "Container has been installed."},
      // The sandbox of this system is the bubblewrap root.
      {SandboxRuntime::wsl, "readme_text", "an isolated Linux sandbox (WSL2)", "an isolated Linux sandbox (bubblewrap)"},
      {SandboxRuntime::wsl, "sandbox_import_failed", "wsl --import failed: x", "wsl --import failed: x"},
      // German texts are adapted the same way; the label is not translated.
      {SandboxRuntime::vm, "wsl_installed_restart", "WSL2 wurde installiert.", "VM wurde installiert."},
      // Exempt keys keep every word, placeholders' values included.
      {SandboxRuntime::container, "dg_invalid_name", "“WSL2” is not a valid file name", "“WSL2” is not a valid file name"},
      {SandboxRuntime::vm, "wsl_requires_windows", "VELK requires Windows with WSL2.", "VELK requires Windows with WSL2."},
      // "WSL" alone and "wsl --install" stay.
      {SandboxRuntime::container, "x", "The sandbox stays in WSL.", "The sandbox stays in WSL."},
      {SandboxRuntime::container, "wsl_install_exit", "wsl --install exited with code 1. WSL2 x",
       "wsl --install exited with code 1. Container x"},
      // A key the catalogue does not know is treated like any other.
      {SandboxRuntime::vm, "", "WSL2 WSL2", "VM VM"},
  };
  for (const auto& c : cases) {
    set_sandbox_runtime(c.runtime);
    EXPECT_EQ(error_text(c.key, c.text), c.want) << c.key << ": " << c.text;
  }
}

}  // namespace
}  // namespace velk::util
