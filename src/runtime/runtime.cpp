/*
 * Chooses which runtime carries the sandbox and builds the commands that run in it. `select_kind`
 * settles between the VM and bubblewrap, while local mode, fixed by the environment, overrides
 * both; the other functions then branch on `local_mode` and `vm_active`. A command goes from
 * `sandbox_command` to `entry_command`, with a detour through the container's runner when the
 * caller has a current container. The VM and the channels are reached through functions set from
 * outside, kept behind one mutex.
 */
#include "runtime/runtime.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "util/build_values.hpp"
#include "util/error_text.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::runtime {
namespace {

std::atomic<bool> g_vm_active{false};
std::atomic<bool> g_kind_chosen{false};

// Guards both slots below. Code outside the setters goes through `vm()` and `hooks()` and not
// through the slots.
std::mutex g_seams_mutex;
VmSeam& vm_seam_slot() {
  static VmSeam seam;
  return seam;
}
// Returns a copy, so the lock is released before any of its functions run. A slow VM start
// therefore blocks no other caller, and a call already under way keeps its functions when the seam
// is replaced.
VmSeam vm() {
  std::lock_guard lock(g_seams_mutex);
  return vm_seam_slot();
}
ChannelHooks& hooks_slot() {
  static ChannelHooks hooks;
  return hooks;
}
ChannelHooks hooks() {
  std::lock_guard lock(g_seams_mutex);
  return hooks_slot();
}

// A test hook: the program users run never reads it.
bool no_sandbox_in_tests() { return util::test_env("VELK_TEST_NO_SANDBOX") != nullptr; }

// Lets functions that return a command report a failure without an error type: the name stands
// where the program would.
util::Command missing_program(std::string name) { return util::Command{std::move(name), {}, {}, {}}; }

}  // namespace

bool local_mode() {
  // The variable is read once, at the first call; changing it later in the process has no effect.
  static const bool local = [] {
    const char* v = std::getenv("VELK_SANDBOX");
    return v != nullptr && std::string_view(v) == "local";
  }();
  return local;
}

bool vm_active() { return g_vm_active.load(); }
void set_vm_active(bool on) {
  g_vm_active.exchange(on);
  // Called for its side effect: it passes the new runtime on to the error texts.
  active_kind();
}
bool kind_chosen() { return g_kind_chosen.load(); }

// Local mode comes before the VM, and bubblewrap is what remains, under the name `wsl`.
Kind active_kind() {
  const Kind kind = local_mode() ? Kind::local : vm_active() ? Kind::vm : Kind::wsl;
  // User texts name the runtime in use (util::error_text).
  util::set_sandbox_runtime(kind == Kind::local ? util::SandboxRuntime::container
                            : kind == Kind::vm  ? util::SandboxRuntime::vm
                                                : util::SandboxRuntime::wsl);
  return kind;
}

// `qemu` takes the VM if the program is found and otherwise falls back to bubblewrap; `wsl` never
// takes the VM. Any other text decides by what is there: a VM image wins at once, and the
// accelerator is probed only if no earlier test has settled the choice. Local mode returns before
// any state is changed.
std::string select_kind(std::string_view setting) {
  if (local_mode()) return "container";
  const VmSeam seam = vm();
  bool use_vm = false;
  if (setting == "qemu") {
    use_vm = seam.find_qemu().has_value();
  } else if (setting != "wsl") {
    if (seam.vm_image_present()) {
      use_vm = true;
    } else if (no_sandbox_in_tests() || sandbox_installed() || has_nvenc() || !seam.find_qemu()) {
      // The Linux sandbox exists wherever bubblewrap does; the first three tests of the choice
      // all land on it. A test that switched the sandbox off runs none: it does not go looking for
      // a machine in its place (which would name a VM the program never starts).
      use_vm = false;
    } else {
      use_vm = seam.probe_accelerator();
    }
  }
  set_vm_active(use_vm);
  reset_caches();
  // Set last, so whoever sees `kind_chosen()` true also sees the settled choice.
  g_kind_chosen.exchange(true);
  return use_vm ? "qemu" : "wsl";
}

std::string kind_label() {
  if (local_mode()) return "Container";
  // The Windows build's Linux sandbox is a WSL distribution; here it is a root entered with
  // bubblewrap, and the label names what runs.
  return vm_active() ? "VM" : "bubblewrap";
}

EngineProgram engine_program() {
  if (local_mode()) return {"/bin/sh", Kind::local};
  if (vm_active()) return {vm().find_qemu().value_or(""), Kind::vm};
  return {"bwrap", Kind::wsl};
}

EngineInfo describe_engine() {
  EngineInfo info;
  info.label = kind_label();
  if (local_mode()) {
    // In local mode this process already runs inside the container, so there is nothing to look
    // for.
    info.found = info.running = info.exists = true;
    return info;
  }
  if (vm_active()) {
    info.found = vm().find_qemu().has_value();
    info.exists = vm().vm_image_present();
    return info;
  }
  // Running the program proves more than finding it: `found` needs an exit code of 0 within five
  // seconds.
  auto version = util::run_with_timeout(util::Command{"bwrap", {"--version"}, {}, {}}, std::nullopt,
                                        std::chrono::seconds(5));
  info.found = version && version->code == 0;
  if (info.found) {
    std::string v = version->stdout_text;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    info.version = v;
  }
  auto st = linux_sandbox::status();
  info.running = st.running;
  info.exists = sandbox_installed();
  // An empty value is shown as `-`; for the network, the note takes the place of the mode when
  // there is no network.
  info.report = fmt::format("ids {}, root {}, network {}", linux_sandbox::id_mode_name(st.mode),
                            st.root_kind.empty() ? "-" : st.root_kind,
                            st.network ? "user-mode" : (st.network_note.empty() ? "-" : st.network_note));
  return info;
}

// Without `SystemRoot` the answer is no before any file is looked at. `lstat` with the
// regular-file test means that a link of that name does not count.
bool has_nvenc() {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr) return false;
  std::string path = std::string(root) + "/System32/nvEncodeAPI64.dll";
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void reset_caches() {
  vm().clear_last_ready();
  if (auto reset = hooks().reset) {
    // The reset runs as a task, so the caller does not wait for it. The lambda holds its own copy
    // of the hook, which stays valid if the hooks are replaced meanwhile.
    util::spawn_task("sandbox-channel-reset", [reset](std::stop_token) { reset(); });
  }
}

// Failures are only logged; a caller that needs to know has to look at the result of its next
// command.
void ensure_running() {
  if (local_mode() || no_sandbox_in_tests()) return;
  if (vm_active()) {
    if (auto started = vm().start_vm(); !started) util::logf("VM", "{}", started.error());
    return;
  }
  if (auto started = linux_sandbox::ensure_started(); !started) {
    util::logf("SANDBOX", "Sandbox startet nicht: {}", started.error());
  }
}

std::expected<void, std::string> restart() {
  // Called directly and not as a task as in `reset_caches`: the channels have to be reset before
  // the system under them stops.
  if (auto reset = hooks().reset) reset();
  if (local_mode()) return {};
  if (vm_active()) {
    vm().poweroff();
    return vm().start_vm();
  }
  // Stops without starting again, so success here does not mean that the sandbox runs; a later
  // call such as `ensure_running` starts it.
  linux_sandbox::stop();
  return {};
}

void shutdown() {
  if (auto drop = hooks().try_drop) drop();
  if (local_mode()) return;
  if (vm_active()) {
    vm().poweroff();
    return;
  }
  linux_sandbox::stop(/*for_good=*/true);
}

bool sandbox_installed() {
  if (local_mode()) return true;
  if (no_sandbox_in_tests()) return false;
  if (vm_active()) return vm().vm_image_present();
  // The sandbox needs nothing but bubblewrap: without an installed root it stands on the host's
  // system folders.
  return linux_sandbox::program_found("bwrap");
}

std::expected<void, std::string> import_or_create(const std::filesystem::path& archive,
                                                  const std::filesystem::path& base_folder) {
  (void)base_folder;
  if (vm_active() && !local_mode()) return std::unexpected(std::string("The sandbox VM needs the prebuilt image."));
  if (local_mode()) return std::unexpected(std::string("The VELK Cloud image is built by the server (cloud/image)."));
  if (no_sandbox_in_tests()) return std::unexpected(std::string("the sandbox is switched off (VELK_TEST_NO_SANDBOX)"));
  return linux_sandbox::install_root(archive);
}

// Stricter than `sandbox_installed`: bubblewrap alone is enough there, while here a root must have
// been installed from an archive.
bool system_installed() {
  if (local_mode()) return true;
  if (no_sandbox_in_tests()) return false;
  if (vm_active()) return vm().vm_image_present();
  return linux_sandbox::installed_root().has_value();
}

// Accepts 1 to 32 characters from a-z, digits, `_` and `-`, the first being a letter or `_`. So
// `velk-1` passes, while `1velk`, `Velk` and `-u` do not. The name becomes an argument of other
// programs, where a leading hyphen could be read as an option.
bool valid_user_name(std::string_view user) {
  if (user.empty() || user.size() > 32) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(user[0]) && user[0] != '_') return false;
  for (char c : user.substr(1)) {
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

namespace {

// A host program that only says why nothing ran, and ends with 125.
util::Command refusal(std::string_view why) {
  // The text travels as `$1` and is not pasted into the script, so quotes or `$` in it stay plain
  // text. The extra `sh` fills `$0`.
  return util::Command{"/bin/sh", {"-c", "printf '%s\\n' \"$1\" >&2; exit 125", "sh", std::string(why)}, {}, {}};
}

// Declared ahead because `contained_command` needs it; the definition further down, in a reopened
// unnamed namespace, is the same function.
util::Command entry_command(std::string_view user, std::vector<std::string> argv, Confinement confinement,
                            std::string_view container);

// `argv` as `user`, started by the container's runner with this program's standard streams.
util::Command contained_command(const Container& box, std::string_view user, std::vector<std::string> argv,
                                Confinement confinement) {
  if (box.closed()) return refusal("the task was stopped");
  // The hook is optional. Where set, it has to report the container ready before a command is
  // attached.
  if (auto ready = container_hooks().ready) {
    if (auto up = ready(box); !up) return refusal("the task's container does not run: " + up.error());
  }
  // The user and confinement asked for travel as arguments of the runner, which itself is entered
  // as root. The `--` separates them from the command, whose own words may begin with a hyphen.
  std::vector<std::string> attach = {"/usr/bin/python3", "-I", "-u", kRunnerPath, "--attach", box.id(), std::string(user),
                                     std::string(confinement_name(confinement)), "--"};
  attach.insert(attach.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return entry_command("root", std::move(attach), Confinement::command, box.id());
}

}  // namespace

util::Command sandbox_command(std::string_view user, std::vector<std::string> argv, Confinement confinement) {
  // Checked before the paths split, as both the container and the direct entry pass the name on.
  if (!valid_user_name(user)) {
    util::logf("SANDBOX", "Ungültiger Benutzername abgelehnt");
    return missing_program("velk-invalid-sandbox-user");
  }
  if (auto box = current_container()) return contained_command(*box, user, std::move(argv), confinement);
  return entry_command(user, std::move(argv), confinement, {});
}

util::Command container_runner_command(std::string_view id, GitSettings git) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-I", "-u", kRunnerPath, "--container", std::string(id)};
  if (active_kind() == Kind::local) argv.emplace_back("--no-confine");
  if (keeps_git_settings()) argv.emplace_back(git == GitSettings::writable ? "--git-writable" : "--git-read-only");
  // Goes straight to `entry_command`: through `sandbox_command`, a caller with a current container
  // would start this runner inside that container.
  return entry_command("root", std::move(argv), Confinement::command, id);
}

bool keeps_git_settings() { return active_kind() == Kind::wsl; }


namespace {

util::Command entry_command(std::string_view user, std::vector<std::string> argv, Confinement confinement,
                            std::string_view container) {
  switch (active_kind()) {
    case Kind::local: {
      util::Command c;
      // Root runs the program directly; other users go through `runuser`. `id -u` for `velk`
      // becomes `runuser -u velk -- id -u`.
      if (user == "root") {
        c.program = argv.empty() ? std::string() : argv.front();
        if (!argv.empty()) c.args.assign(argv.begin() + 1, argv.end());
      } else {
        c.program = "runuser";
        c.args = {"-u", std::string(user), "--"};
        c.args.insert(c.args.end(), argv.begin(), argv.end());
      }
      c.cwd = "/";
      return c;
    }
    case Kind::vm:
      return vm().ssh_command(user, argv);
    case Kind::wsl:
      break;
  }
  if (no_sandbox_in_tests()) return missing_program(kNoSandboxInTests);
  auto command = linux_sandbox::enter_command(user, argv, confinement, container);
  if (!command) {
    util::logf("SANDBOX", "Sandbox startet nicht: {}", command.error());
    return missing_program("velk-sandbox-not-running");
  }
  return *command;
}

}  // namespace

util::Command sandbox_command_with_timeout(std::string_view user, std::optional<std::chrono::milliseconds> limit) {
  if (active_kind() == Kind::vm && limit) {
    // Whole seconds plus two: 1500 ms gives 3, and 10 s gives 12. The caller's own limit thus
    // comes first, and the guest ends a shell still running after that, with a kill 5 seconds
    // later if it does not stop. The script itself arrives on standard input (`-s`).
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*limit).count() + 2;
    return sandbox_command(user, {"timeout", "-k", "5", std::to_string(secs), "/bin/sh", "-s"});
  }
  return sandbox_command(user, {"/bin/sh", "-s"});
}

bool is_connection_lost(std::string_view text) {
  // Only the VM is reached over ssh; with the other kinds such text is the output of the command
  // itself.
  if (active_kind() != Kind::vm) return false;
  for (std::string_view marker : {"Connection refused", "Connection reset", "Connection timed out",
                                  "kex_exchange_identification", "Connection closed by"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

void set_vm_seam(VmSeam seam) {
  std::lock_guard lock(g_seams_mutex);
  vm_seam_slot() = std::move(seam);
}

void set_channel_hooks(ChannelHooks h) {
  std::lock_guard lock(g_seams_mutex);
  hooks_slot() = std::move(h);
}

}  // namespace velk::runtime
