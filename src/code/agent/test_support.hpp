#pragma once
// Test code only: the code agent's tests against a real sandbox instance of their own (the code
// operations' sandbox seam over the sandbox's command road and file operations).
#include <memory>
#include <optional>
#include <string>

#include "code/mod/sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox/state.hpp"
#include "sandbox_channel/test_sandbox.hpp"

namespace velk::code::agent::testing {

class RealSandbox final : public Sandbox {
 public:
  using Sandbox::run;
  ShellOutput run(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv&) override {
    auto out = sandbox::run_command(handle_, std::string(script), timeout_secs);
    return ShellOutput{std::move(out.stdout), std::move(out.stderr), out.ms, out.code};
  }
  std::expected<void, std::string> write_file(std::string_view path, std::string_view content) override {
    auto written = sandbox::write_file(handle_, path, content);
    if (!written) return std::unexpected(written.error());
    return {};
  }
  std::expected<std::string, std::string> read_bytes(std::string_view path, std::uint64_t cap) override {
    return sandbox::read_bytes(handle_, path, cap);
  }

 private:
  sandbox::SandboxHandle handle_ = sandbox::new_sandbox_handle();
};

// A sandbox instance for the test's lifetime; none where bubblewrap is missing.
struct SandboxBox {
  std::optional<sandbox_channel::testing::TestSandbox> box;
  std::shared_ptr<RealSandbox> sandbox;
  bool start() {
    if (!runtime::sandbox_installed()) return false;
    box.emplace();
    sandbox = std::make_shared<RealSandbox>();
    return true;
  }
};

}  // namespace velk::code::agent::testing
