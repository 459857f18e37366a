// The workspace across a replacement: a checked backup before anything is removed, the removal of
// the old system, and the restore that never puts older files over newer ones.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "provision/config.hpp"
#include "provision/pipes.hpp"
#include "provision/progress.hpp"
#include "provision/provision.hpp"
#include "provision/tar_stream.hpp"
#include "qemu/qemu.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

namespace velk::provision {
namespace fs = std::filesystem;

std::expected<void, std::string> backup_workspace(const sandbox::SandboxHandle& sandbox, const fs::path& backup) {
  set_progress(sandbox, sandbox::Phase::backing_up, 0.01f);
  std::error_code ec;
  if (fs::exists(backup, ec)) {
    // An earlier attempt's backup is kept as it is; the one this run restores is taken now, so
    // nothing newer in the old system is lost.
    const fs::path aside = backup.parent_path() /
                           fmt::format("sandbox-workspace-backup.{}.tar",
                                       std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    fs::rename(backup, aside, ec);
    if (ec) return std::unexpected(sandbox::message("sandbox_backup_failed", {ec.message()}));
    util::logf("SANDBOX", "Ältere Sicherung aufbewahrt: {}", aside.string());
  }
  fs::path part = backup;
  part.replace_extension("tar.part");
  std::optional<std::string> failure;
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    failure = fmt::format("cannot create {}", part.string());
  } else {
    // Read as the sandbox user: whatever a task left there, the backup holds nothing more than it can read.
    const std::string script = "mkdir -p /home/velk/workspace; cd /home/velk && tar -cf - workspace\n";
    auto run = run_piped(runtime::sandbox_command("velk", {"/bin/sh", "-s"}),
                         [&](int in) { write_all(in, script); }, fd, config().backup_limit);
    ::close(fd);
    failure = failure_of(run);
    if (!failure) {
      if (auto checked = check_archive_below(part, "workspace", "the workspace"); !checked) failure = checked.error();
    }
    if (!failure) {
      fs::rename(part, backup, ec);
      if (ec) failure = ec.message();
    }
    if (failure) fs::remove(part, ec);
  }
  if (!failure) return {};
  auto probe = sandbox_channel::run("root", "true", config().probe_limit);
  if (probe && probe->code == 0) return std::unexpected(sandbox::message("sandbox_backup_failed", {*failure}));
  // A system that cannot even run "true" may still hold the user's work: it is not removed
  // without a backup.
  util::logf("SANDBOX", "Alte Sandbox nicht startbar, keine Sicherung möglich: {}", *failure);
  return std::unexpected(sandbox::message("sandbox_not_answering"));
}

std::expected<void, std::string> remove_sandbox() {
  sandbox_channel::reset();
  if (runtime::local_mode()) {
    return std::unexpected(std::string("The VELK Cloud container is reset from the admin dashboard."));
  }
  if (runtime::vm_active()) {
    qemu::vm_systemctl();
    const fs::path dir = qemu::vm_dir();
    std::error_code ec;
    for (const char* f : {"system.qcow2", "vmlinuz", "initrd.img", "known_hosts", "serial.log", "qemu.log"}) {
      fs::remove(dir / f, ec);
    }
    runtime::reset_caches();
    return {};
  }
  auto removed = runtime::linux_sandbox::remove_system();
  runtime::reset_caches();
  if (!removed) return std::unexpected(removed.error());
  return {};
}

std::expected<void, std::string> restore_workspace(const sandbox::SandboxHandle& sandbox, const fs::path& backup) {
  set_progress(sandbox, sandbox::Phase::restoring, 0.995f);
  const Config cfg = config();
  auto failed = [&](std::string why) {
    return std::unexpected(sandbox::message("sandbox_restore_failed", {backup.string(), why}));
  };
  std::ifstream in(backup, std::ios::binary);
  if (!in) return failed(fmt::format("cannot open {}", backup.string()));
  // The archive is unpacked by the sandbox's root: only names inside the workspace are let in.
  if (auto checked = check_archive_below(backup, "workspace", "the workspace"); !checked) return failed(checked.error());
  // Files in the new system that are newer than their backed-up copies stay. The sandbox user
  // unpacks it, so the files are that user's from the start and a link a task left in the home
  // leads nowhere that user could not write anyway (root would follow it, and chown what it found).
  auto run = run_piped(runtime::sandbox_command("velk", {"tar", "-C", "/home/velk", "--keep-newer-files", "-xf", "-"}),
                       [&](int fd) { feed_file(in, fd); },
                       -1, cfg.restore_limit);
  if (auto failure = failure_of(run)) return failed(*failure);
  std::error_code ec;
  fs::remove(backup, ec);
  return {};
}

}  // namespace velk::provision
