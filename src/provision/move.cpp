// The move of the Linux sandbox into the virtual machine.
#include "provision/move.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "provision/config.hpp"
#include "provision/progress.hpp"
#include "provision/tar_stream.hpp"
#include "qemu/qemu.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/programs.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "util/log.hpp"

namespace velk::provision {
namespace fs = std::filesystem;

namespace {

// Guards g_machine, which set_vm_machine and vm_machine may touch from different threads.
std::mutex g_machine_mutex;
// Stays empty until the first vm_machine() call fills it with the real machine or set_vm_machine
// puts another one there.
std::optional<VmMachine> g_machine;

constexpr std::string_view kOnlyLinuxSandbox = "only the Linux sandbox (bubblewrap) can move into a virtual machine";

// Root's copy of the program list as the old sandbox recorded it just now: the machine's root
// installs only what this copy confirms, never what the travelling home alone claims.
std::string recorded_list_path() { return "/var/lib/velk/" + std::string(kProgramListName) + ".recorded"; }

// The closing true lets a missing copy end as empty output with code 0, which
// reinstall_in_machine_script then takes as "no copy to place".
std::string record_and_show_script() {
  return sandbox::record_list_script(kProgramListName) +
         fmt::format("cat -- {} 2>/dev/null; true\n", sandbox_channel::shell_quote(recorded_list_path()));
}

// Puts root's copy in place in the machine (when there was one), then installs again.
std::string reinstall_in_machine_script(const std::string& recorded) {
  std::string s;
  if (!recorded.empty()) {
    const std::string r = sandbox_channel::shell_quote(recorded_list_path());
    // The list travels as base64, so nothing in it can be read as shell syntax. It is written to a
    // .new file, gets its mode there and is renamed last, so the final name never holds half a
    // list.
    s += fmt::format("mkdir -p /var/lib/velk && echo {} | base64 -d > {}.new && chmod 600 {}.new && mv -f {}.new {}\n",
                     sandbox_channel::encode_base64(recorded), r, r, r, r);
  }
  return s + sandbox::reinstall_script(kProgramListName);
}

// Folds a multi-line output into one log line: "apt: jq\r\nnpm: x" becomes "apt: jq · npm: x",
// since carriage returns are dropped and each newline turns into a spaced middle dot.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += " \xC2\xB7 ";
    } else {
      out += c;
    }
  }
  return out;
}

// The move itself: the old sandbox's programs and home, the switch, the machine, the home back.
std::expected<std::string, std::string> move_steps(const sandbox::SandboxHandle& sandbox, const fs::path& dir,
                                                   const VmMachine& machine, bool& switched) {
  const Config cfg = config();
  set_progress(sandbox, sandbox::Phase::backing_up, 0.01f);

  // The order matters: the list is made first, root's copy is taken next and the home is packed
  // last, so the archive carries the fresh list. The output itself is not used, only a failure to
  // run the script stops the move.
  auto listed = sandbox_channel::run("velk", sandbox::program_list_script(kProgramListName), cfg.program_list_limit);
  if (!listed) return std::unexpected(listed.error());
  auto recorded = sandbox_channel::run("root", record_and_show_script(), cfg.program_list_limit);
  if (!recorded) return std::unexpected(recorded.error());
  const std::string recorded_list = recorded->code == 0 ? recorded->stdout_text : std::string();

  const fs::path archive = dir / kMoveArchiveName;
  const fs::path part = dir / (std::string(kMoveArchiveName) + ".part");
  std::error_code ec;
  // The archive grows under a .part name and gets its real name only after tar ended well and the
  // check passed. O_TRUNC drops what an earlier attempt left, and mode 0600 keeps the home's
  // content readable by its owner alone.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Packing "velk" relative to /home gives entry names that begin with "velk", the prefix
  // check_archive_below is asked for. Numeric owners keep the ids as they are, without a lookup of
  // user names on the other side.
  auto backup = run_piped(runtime::sandbox_command("root", {"tar", "-C", "/home", "--numeric-owner",
                                                            "--exclude=velk/.cache", "-cf", "-", "velk"}),
                          [](int) {}, fd, cfg.move_limit);
  ::close(fd);
  if (auto failure = creation_failure_of(backup)) {
    // A tar that ended with an error leaves no usable part file; a start failure or the time limit
    // leave it for the next attempt to truncate.
    if (backup && !backup->timed_out) fs::remove(part, ec);
    return std::unexpected(*failure);
  }
  // Nothing is taken over that could unpack outside the home.
  if (auto checked = check_archive_below(part, "velk", "the home"); !checked) {
    fs::remove(part, ec);
    return std::unexpected(checked.error());
  }
  fs::rename(part, archive, ec);
  if (ec) return std::unexpected(ec.message());

  // The old sandbox is stopped, not closed: after a failure the next command starts it again.
  if (auto stopped = runtime::restart(); !stopped) {
    // Only logged, because the backup is already complete and the switch does not depend on this
    // stop.
    util::logf("SANDBOX", "Sandbox nicht angehalten: {}", stopped.error());
  }
  // From here runtime::sandbox_command leads into the machine, so the switch has to come after the
  // backup and before the image. The flag switched tells move_to_vm that a failure from now on
  // needs the machine powered off and the runtime set back.
  runtime::set_vm_active(true);
  switched = true;
  runtime::reset_caches();

  auto image = machine.install_image(sandbox, dir);
  if (!image) return std::unexpected(image.error());
  if (*image == ImageOutcome::not_available) {
    // Without an image the backup is deleted; a failed installation, finishing or restore returns
    // with the archive still in the folder.
    fs::remove(archive, ec);
    return std::unexpected(sandbox::message("vm_no_image"));
  }
  if (auto finished = machine.finish_build(sandbox); !finished) return std::unexpected(finished.error());

  set_progress(sandbox, sandbox::Phase::restoring, 0.92f);
  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", archive.string()));
  // The archive is checked again right before root unpacks it, since the whole installation of the
  // machine lies between the first check and this point.
  if (auto checked = check_archive_below(archive, "velk", "the home"); !checked) return std::unexpected(checked.error());
  auto restore = run_piped(machine.command("root", {"tar", "-C", "/home", "--numeric-owner", "-xf", "-"}),
                           [&](int in_fd) { feed_file(in, in_fd); }, -1, cfg.move_limit);
  in.close();
  // Uses failure_of rather than creation_failure_of: when unpacking, tar's code 1 is a failure
  // too.
  if (auto failure = failure_of(restore)) return std::unexpected(*failure);
  // The home is in the machine now, so a failure in the re-installation below finds no archive any
  // more.
  fs::remove(archive, ec);

  // Phase, step, fraction and detail change in one update, so an observer does not see the new
  // phase with the old detail.
  update_progress(sandbox, [](sandbox::SandboxProgress& p) {
    p.phase = sandbox::Phase::os_step;
    p.step = "packages";
    p.fraction = 0.95f;
    p.detail.clear();
  });
  auto again = machine.run_script("root", reinstall_in_machine_script(recorded_list), cfg.reinstall_limit);
  if (!again) return std::unexpected(again.error());
  if (auto said = helpers::trim(again->stdout_text); !said.empty()) {
    util::logf("SANDBOX", "Programme in der VM: {}", one_line(said));
  }
  return sandbox::message("sandbox_created", {sandbox_os::kTargetOs});
}

}  // namespace

VmMachine real_vm_machine() {
  VmMachine m;
  m.qemu_present = []() -> std::expected<void, std::string> {
    // Both tools are required; QEMU without qemu-img gets the same message as no QEMU at all.
    if (!qemu::find_qemu() || !qemu::qemu_img_path()) return std::unexpected(sandbox::message("vm_no_hypervisor"));
    return {};
  };
  m.accelerator_usable = [] { return qemu::probe_accelerator(); };
  m.install_image = [](const sandbox::SandboxHandle& s, const fs::path& d) { return install_image(s, d); };
  m.finish_build = [](const sandbox::SandboxHandle& s) { return finish_build(s); };
  m.command = [](std::string_view user, std::vector<std::string> argv) {
    return runtime::sandbox_command(user, std::move(argv));
  };
  m.run_script = [](std::string_view user, const std::string& script, std::chrono::milliseconds limit) {
    return sandbox_channel::run(user, script, limit);
  };
  m.poweroff = [] { qemu::vm_systemctl(); };
  return m;
}

void set_vm_machine(VmMachine machine) {
  std::lock_guard lock(g_machine_mutex);
  g_machine = std::move(machine);
}

// Hands out a copy made under the lock, so a move keeps the machine it started with even if
// another one is set meanwhile.
VmMachine vm_machine() {
  std::lock_guard lock(g_machine_mutex);
  if (!g_machine) g_machine = real_vm_machine();
  return *g_machine;
}

std::expected<std::string, std::string> move_to_vm(const sandbox::SandboxHandle& sandbox, const fs::path& dir,
                                                   const std::function<void()>& stop_desktop) {
  // Asked before the desktop is stopped, so a running set-up keeps its desktop. The try-lock below
  // catches work that holds the lock without showing a working phase, and by then the desktop has
  // been stopped.
  if (sandbox::is_working(sandbox.progress().phase)) return std::unexpected(sandbox::message("sandbox_busy"));
  if (stop_desktop) stop_desktop();
  std::unique_lock work(sandbox.shared->work, std::try_to_lock);
  if (!work.owns_lock()) return std::unexpected(sandbox::message("sandbox_busy"));
  const VmMachine machine = vm_machine();

  // Ends a refusal made before anything was moved: the progress is closed and the status is
  // determined anew, as at the end of a full move.
  auto refuse_early = [&](std::string text) -> std::expected<std::string, std::string> {
    end_work(sandbox);
    sandbox::is_ready(sandbox);
    return std::unexpected(std::move(text));
  };
  if (runtime::local_mode() || runtime::vm_active() || !runtime::sandbox_installed()) {
    return std::unexpected(std::string(kOnlyLinuxSandbox));
  }
  if (auto present = machine.qemu_present(); !present) return refuse_early(present.error());
  if (!machine.accelerator_usable()) return refuse_early(sandbox::message("vm_no_hypervisor"));

  bool switched = false;
  auto result = move_steps(sandbox, dir, machine, switched);
  if (!result) {
    if (switched) {
      // A machine that started during the move is not left running behind the old sandbox.
      machine.poweroff();
      runtime::set_vm_active(false);
    }
    runtime::reset_caches();
  }
  // Runs after success and failure alike, and after the runtime was settled, so the status is
  // determined for the sandbox that is active now. The work lock is held until the function
  // returns.
  end_work(sandbox);
  sandbox::is_ready(sandbox);
  if (!result) util::logf("SANDBOX", "Umzug in die VM fehlgeschlagen: {}", result.error());
  return result;
}

}  // namespace velk::provision
