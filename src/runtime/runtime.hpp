#pragma once
// Which runtime holds the sandbox and the operations every other sandbox part calls without caring
// which one it is.
//
// The runtimes:
//   - the Linux sandbox ("wsl" in the setting `sandbox_engine` and in every runtime word, label
//     "bubblewrap"): the sandbox root entered with bubblewrap, with its own mount, PID, user, IPC, UTS
//     and network namespaces (runtime/linux_sandbox.hpp);
//   - the virtual machine ("qemu", label "VM"): reached through the VmSeam below until the virtual
//     machine is built; it answers "not available";
//   - local mode ("container", label "Container"): VELK_SANDBOX is exactly "local" and the machine
//     the program runs on is itself the sandbox, prepared outside the program.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/confinement.hpp"
#include "util/process.hpp"

namespace velk::runtime {

enum class Kind { wsl, vm, local };

// True exactly when VELK_SANDBOX is set to "local" (no trimming, case-sensitive). Read once.
bool local_mode();
// The virtual-machine flag and the chosen flag (process-wide atomics).
bool vm_active();
void set_vm_active(bool on);
bool kind_chosen();
// The active runtime: local, else the virtual machine when its flag is set, else the Linux sandbox.
Kind active_kind();

// The setting `sandbox_engine` ("auto", "wsl", "qemu"; anything else acts as "auto") → the runtime
// word "wsl", "qemu" or "container". Stores the choice, forgets cached runtime state and sets the
// chosen flag (local mode touches no flag).
std::string select_kind(std::string_view setting);
// "Container", "VM" or "bubblewrap": what holds the sandbox.
std::string kind_label();

struct EngineProgram {
  std::string program;
  Kind kind = Kind::wsl;
};
// The host program that reaches the sandbox: "/bin/sh" locally, the QEMU program for the virtual
// machine (empty when none), else bubblewrap ("bwrap").
EngineProgram engine_program();

struct EngineInfo {
  std::string label;
  std::string version;
  std::string report;
  bool found = false;
  bool running = false;
  bool exists = false;
};
// Local mode: "Container" with found/running/exists. Elsewhere: the engine's label, bubblewrap's
// version and whether the sandbox runs.
EngineInfo describe_engine();

// The NVIDIA video encoder library of a Windows host: "%SystemRoot%\System32\nvEncodeAPI64.dll"
// as a regular file. Never present on Linux.
bool has_nvenc();

// Forgets cached runtime state and discards the runner channel in a background task.
void reset_caches();
// Makes sure the sandbox runs: starts the virtual machine when it is the runtime, and the Linux
// sandbox instance when it is not running. Never fails; a failure is logged.
void ensure_running();
// Discards the runner channel and stops the sandbox; the next command starts it again.
std::expected<void, std::string> restart();
// The exit path: discards the channel when its lock is free and stops the sandbox, so that no
// sandbox process outlives the program. Blocking.
void shutdown();
// Whether a sandbox exists for the active runtime.
bool sandbox_installed();
// Creates the sandbox from a root file system archive (provisioning calls it). The Linux sandbox
// checks every entry first and swaps the new root in only when it is complete.
std::expected<void, std::string> import_or_create(const std::filesystem::path& archive,
                                                  const std::filesystem::path& base_folder);
// Whether the active runtime's sandbox slot holds an installed system: the Linux sandbox's own
// root file system (without one it stands on the host's folders, which works but is not a
// provisioned system), the virtual machine's image, always in local mode.
bool system_installed();

// A user name fit for a sandbox script: a lower-case letter or "_", then at most 31 lower-case
// letters, digits, "_" or "-".
bool valid_user_name(std::string_view user);

// The host program that runs `argv` inside the sandbox as `user`, starting in "/", with the
// environment of that user (nothing of the host's environment reaches it). Not started. A user
// name that fails valid_user_name, or a sandbox that cannot run, gives a program that does not
// exist (the start then fails and the reason is logged).
// In the Linux sandbox a user other than root runs under `confinement` (no-new-privileges and its
// seccomp filter).
// Inside a task's container (runtime/container.hpp) the program runs in that container: the
// container's runner starts it with this program's standard input, output and error, and it ends
// with the program's exit code. A closed container starts nothing: the program then only says
// "the task was stopped" and ends with 125.
util::Command sandbox_command(std::string_view user, std::vector<std::string> argv,
                              Confinement confinement = Confinement::command);
// The host program of a shell that reads its script from standard input ("/bin/sh -s"); in the
// virtual machine with a limit the shell runs under "timeout -k 5 <limit + 2>".
util::Command sandbox_command_with_timeout(std::string_view user, std::optional<std::chrono::milliseconds> limit);

// Where a container's runner is installed inside the sandbox (the command channel installs it).
inline constexpr const char* kRunnerPath = "/usr/local/lib/velk/runner";
// The host program that starts the runner of container `id` as root, in the container's cgroup
// where the Linux sandbox has one (runner --container <id>; in local mode without the confine
// program, which only a sandbox has). In the Linux sandbox the projects' git settings are
// read-only in it (the runner refuses to start where the guard that keeps them is missing), or
// writable for a container made for that.
util::Command container_runner_command(std::string_view id, GitSettings git = GitSettings::read_only);
// Whether this sandbox keeps the projects' git settings read-only for its tasks (the Linux
// sandbox does; local mode and the virtual machine do not).
bool keeps_git_settings();

// True when a failed command's standard error shows that the connection to the sandbox is gone
// (only the virtual machine's ssh has such texts).
bool is_connection_lost(std::string_view stderr_text);

// The program name used instead of the sandbox's entry while VELK_TEST_NO_SANDBOX is set.
inline constexpr const char* kNoSandboxInTests = "velk-no-sandbox-in-tests";

// The virtual machine's operations, until the virtual machine exists: every answer is "not
// available". The provisioning issue replaces the members.
struct VmSeam {
  std::function<std::optional<std::string>()> find_qemu = [] { return std::optional<std::string>(); };
  std::function<bool()> vm_image_present = [] { return false; };
  std::function<bool()> probe_accelerator = [] { return false; };
  std::function<std::expected<void, std::string>()> start_vm = [] {
    return std::expected<void, std::string>(std::unexpected(std::string("The sandbox VM is not available in this build.")));
  };
  std::function<void()> poweroff = [] {};
  std::function<void()> clear_last_ready = [] {};
  std::function<util::Command(std::string_view user, const std::vector<std::string>& argv)> ssh_command =
      [](std::string_view, const std::vector<std::string>&) { return util::Command{"velk-vm-not-available", {}, {}, {}}; };
};
void set_vm_seam(VmSeam seam);

// How the command channel plugs in: `reset` discards the channel waiting for its lock; `try_drop`
// discards it only when its lock is free. Installed by the channel module.
struct ChannelHooks {
  std::function<void()> reset;
  std::function<void()> try_drop;
};
void set_channel_hooks(ChannelHooks hooks);

}  // namespace velk::runtime
