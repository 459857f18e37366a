#include "commands/code_sandbox.hpp"

#include <string>

#include "core/app_state.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox_channel/channel.hpp"

namespace velk::commands {
namespace {

// The program's sandbox as the code operations see it: scripts as the user velk through the
// command road, files through the sandbox's own file operations.
class ProgramSandbox final : public code::Sandbox {
 public:
  explicit ProgramSandbox(sandbox::SandboxHandle handle) : handle_(std::move(handle)) {}

  code::ShellOutput run(std::string_view script, std::uint32_t timeout_secs, const code::ScriptEnv& env) override {
    // The command road has no environment of its own: the values are set by the first lines that
    // the shell reads from its standard input (scripts never travel on a command line), so the
    // operations' own scripts never hold them.
    std::string full;
    for (const auto& [name, value] : env) full += "export " + name + "=" + sandbox_channel::shell_quote(value) + "\n";
    full += script;
    sandbox::SandboxOutput out = sandbox::run_command(handle_, full, timeout_secs);
    return code::ShellOutput{std::move(out.stdout), std::move(out.stderr), out.ms, out.code};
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
  sandbox::SandboxHandle handle_;
};

}  // namespace

std::shared_ptr<code::Sandbox> code_sandbox(core::AppState& state) {
  return std::make_shared<ProgramSandbox>(state.sandbox);
}

}  // namespace velk::commands
