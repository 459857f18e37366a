#pragma once
// The single entry point for agent work in the sandbox: a shell script as the user velk in the
// workspace folder (inside the calling task's container, runtime/container.hpp, when there is one).
//
//   sandbox::SandboxOutput out = sandbox::run_command(state.sandbox, "ls -la", 30);
//   // out.code: 0.., 124 after the time limit, 127 when no sandbox is set up, 1 when the channel
//   // failed (its text in out.stderr)
//
// Other users (root) or no prefix: sandbox_channel::run (sandbox_channel/channel.hpp).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sandbox/state.hpp"
#include "sandbox_channel/channel.hpp"

namespace velk::sandbox {

inline constexpr const char* kHome = "/home/velk";
inline constexpr const char* kWorkspace = "/home/velk/workspace";

struct SandboxOutput {
  std::string stdout;  // NOLINT: named as the record's fields are
  std::string stderr;
  std::uint64_t ms = 0;  // the whole call on the monotonic clock; 0 when nothing ran (not set up)
  std::int32_t code = 0;
};

// Never fails as a call: every failure is inside the record. Runs when the stored detection says
// ready, else after detecting again; not ready: code 127 with the not-set-up text, nothing runs.
// `variables` reach the script's environment beside its text (sandbox_channel::run).
SandboxOutput run_command(const SandboxHandle& sandbox, std::string_view script, std::uint64_t timeout_secs,
                          const sandbox_channel::Variables& variables = {});
// The same with the code projects' git settings writable: the program's own git calls (the
// window's commit, push or remote), never a task's.
SandboxOutput run_command_git_writable(const SandboxHandle& sandbox, std::string_view script, std::uint64_t timeout_secs,
                                       const sandbox_channel::Variables& variables = {});

// The not-set-up text in the interface language (German or English).
std::string not_set_up_text();

// What the sandbox desktop adds to every agent command. Until the desktop exists: no prefix and
// the script unchanged.
struct DesktopSeam {
  std::function<std::string()> env_prefix = [] { return std::string(); };
  std::function<std::string(std::string)> pin_display = [](std::string script) { return script; };
};
void set_desktop_seam(DesktopSeam seam);
// The seam as set (for commands that reach the sandbox another way, the code agent's shell).
DesktopSeam desktop_seam();

}  // namespace velk::sandbox
