#pragma once
// Test code only: a sandbox whose scripts run with the host's shell through the program runner,
// whose decoder drops NUL bytes the way the sandbox's does; files are the host's, and a test may
// let the host hold a folder of it.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "code/mod/sandbox.hpp"
#include "util/process.hpp"

namespace velk::code::agent::testing {

class HostShellSandbox final : public Sandbox {
 public:
  using Sandbox::run;
  ShellOutput run(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv&) override {
    ++runs;
    util::Command c{"/bin/sh", {"-c", std::string(script)}, {}, {}};
    // Generous: a loaded machine must not turn a slow answer into an unreadable one.
    auto r = util::run_with_timeout(c, std::nullopt, std::chrono::seconds(timeout_secs) + std::chrono::seconds(120));
    if (!r) return ShellOutput{"", r.error(), 0, 1};
    return ShellOutput{r->stdout_text, r->stderr_text, 0, r->code};
  }
  std::expected<void, std::string> write_file(std::string_view path, std::string_view content) override {
    std::ofstream(std::string(path), std::ios::binary) << content;
    return {};
  }
  std::expected<std::string, FileReadError> read_file(std::string_view path, std::uint64_t) override {
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) return std::unexpected(FileReadError{FileReadError::Kind::missing, "missing"});
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::optional<HostFolder> host_folder() override { return renewed_now ? renewed : held; }

  // The folder the host holds, when a test gives one (the same path on both sides).
  std::optional<HostFolder> held;
  // The home as a sandbox set up anew holds it: answered once `renewed_now` is set (set it last).
  std::optional<HostFolder> renewed;
  std::atomic<bool> renewed_now{false};
  std::atomic<int> runs{0};  // scripts run
};

}  // namespace velk::code::agent::testing
