// The provisioning driver: what the runtime holds chooses the path, the other parts do the work.
#include <chrono>
#include <mutex>

#include "helpers/unicode.hpp"
#include "netguard/netguard.hpp"
#include "provision/config.hpp"
#include "provision/progress.hpp"
#include "provision/provision.hpp"
#include "qemu/qemu.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "util/log.hpp"

namespace velk::provision {
namespace fs = std::filesystem;
using sandbox::DistroCheck;

namespace {

// Preparation (the Mint way only: the Debian root comes complete from its build), overlay, restore of
// a waiting backup, hardening and a restart.
std::expected<std::string, std::string> preparation_chain(const sandbox::SandboxHandle& sandbox, const fs::path& dir,
                                                          const fs::path& backup, bool debian) {
  // Hardening runs here and again below, because the preparation, the overlay and a restore write
  // into the system in between.
  if (auto h = harden(); !h) return std::unexpected(h.error());
  if (!debian) {
    if (auto p = run_preparation(sandbox); !p) return std::unexpected(p.error());
  }
  set_progress(sandbox, sandbox::Phase::step_desktop, 0.99f);
  const Config cfg = config();
  auto overlay = sandbox_channel::run(
      "root",
      sandbox_os::overlay_script(cfg.chromium_wrapper(), cfg.confine_wrapper(),
                                 debian ? sandbox_os::kDebianMark : sandbox_os::kMintMark),
      cfg.overlay_limit);
  if (!overlay) return std::unexpected(overlay.error());
  // `overlay` holding a value means only that the script ran; its own failure shows in the exit
  // code.
  if (overlay->code != 0) {
    return std::unexpected(sandbox::message("sandbox_build_failed", {"overlay", helpers::trim(overlay->stderr_text)}));
  }
  std::error_code ec;
  // The backup may come from this run or be left by an earlier one that failed before its restore,
  // so an in-place preparation brings it back too. An error of the check itself counts as no
  // backup.
  if (fs::exists(backup, ec)) {
    if (auto r = restore_workspace(sandbox, backup); !r) return std::unexpected(r.error());
  }
  fs::remove(dir / "alpine-rootfs.tar.gz", ec);
  if (auto h = harden(); !h) return std::unexpected(h.error());
  if (auto r = runtime::restart(); !r) return std::unexpected(r.error());
  return sandbox::message("sandbox_created", {debian ? sandbox_os::kDebianOs : sandbox_os::kTargetOs});
}

// The local build: the Ubuntu base with the Mint preparation where this build carries both of their
// values, else the Debian root.
std::expected<std::string, std::string> build_and_chain(const sandbox::SandboxHandle& sandbox, const fs::path& dir,
                                                        const fs::path& backup) {
  if (use_ubuntu_base(config())) {
    if (auto b = build_from_base(sandbox, dir); !b) return std::unexpected(b.error());
    return preparation_chain(sandbox, dir, backup, false);
  }
  if (auto b = build_debian(sandbox, dir); !b) return std::unexpected(b.error());
  return preparation_chain(sandbox, dir, backup, true);
}

std::expected<std::string, std::string> local_build(const sandbox::SandboxHandle& sandbox, const fs::path& dir,
                                                    const fs::path& backup) {
  // Without a usable image for the virtual machine the build moves to bubblewrap. The runtime is
  // switched first and its caches are reset after that, before the build asks it anything.
  if (!runtime::local_mode() && runtime::vm_active()) {
    util::log("SANDBOX", "Kein fertiges VM-Abbild – diese Sandbox wird mit bubblewrap eingerichtet");
    runtime::set_vm_active(false);
    runtime::reset_caches();
  }
  return build_and_chain(sandbox, dir, backup);
}

}  // namespace

DistroCheck detect(const sandbox::SandboxHandle& sandbox) {
  // With none of the three true there is no system to question, so the answer is given without
  // running anything; the system's name from an earlier detection is cleared with it.
  if (!runtime::local_mode() && !runtime::vm_active() && !runtime::system_installed()) {
    std::lock_guard lock(sandbox.shared->mutex);
    sandbox.shared->progress.os_name.clear();
    return DistroCheck{DistroCheck::Kind::not_installed, {}, 0};
  }
  return sandbox::detect_distro(sandbox);
}

std::expected<std::string, std::string> provision(const sandbox::SandboxHandle& sandbox, const fs::path& dir) {
  const DistroCheck check = detect(sandbox);
  update_progress(sandbox, [&](sandbox::SandboxProgress& p) { p.distro_check = check; });
  const fs::path backup = dir / kBackupName;
  switch (check.kind) {
    case DistroCheck::Kind::current: return std::unexpected(sandbox::message("sandbox_exists"));
    case DistroCheck::Kind::not_answering:
      // Only a sandbox that answers can be told apart from the image; nothing is replaced blind.
      return std::unexpected(sandbox::message("sandbox_not_answering"));
    case DistroCheck::Kind::not_installed: {
      auto image = install_image(sandbox, dir);
      // An image that is not available leads to the local build without a log line. An error does
      // so only while no system is installed; if one is there by then, the error is returned and
      // nothing is built over it.
      if (image && *image == ImageOutcome::installed) return finish_build(sandbox);
      if (!image) {
        if (runtime::system_installed()) return std::unexpected(image.error());
        util::logf("SANDBOX", "Fertiges Abbild nicht nutzbar, baue selbst: {}", image.error());
      }
      return local_build(sandbox, dir, backup);
    }
    case DistroCheck::Kind::foreign: {
      // The order protects the user's files: a failed backup ends the run before the removal, and
      // the restore waits near the end of the chain.
      if (auto b = backup_workspace(sandbox, backup); !b) return std::unexpected(b.error());
      if (auto r = remove_sandbox(); !r) return std::unexpected(r.error());
      return build_and_chain(sandbox, dir, backup);
    }
    // These systems are finished in place, with no import; check.debian decides whether the Mint
    // preparation is skipped.
    case DistroCheck::Kind::unversioned:
    case DistroCheck::Kind::outdated: return preparation_chain(sandbox, dir, backup, check.debian);
  }
  // Reached only by a kind that has no case above.
  return std::unexpected(sandbox::message("sandbox_exists"));
}

std::expected<std::string, std::string> run_provisioning(const sandbox::SandboxHandle& sandbox, const fs::path& dir) {
  if (sandbox::is_working(sandbox.progress().phase)) return std::unexpected(sandbox::message("sandbox_busy"));
  // The phase check is a quick look that two callers could both pass; the try-lock lets one of
  // them in and turns the other away at once instead of making it wait.
  std::unique_lock work(sandbox.shared->work, std::try_to_lock);
  if (!work.owns_lock()) return std::unexpected(sandbox::message("sandbox_busy"));
  auto result = provision(sandbox, dir);
  // Failure and success alike reset the phase, otherwise the next run would be refused as busy.
  // The detection after it is called for the state it stores, and its result is ignored.
  end_work(sandbox);
  sandbox::is_ready(sandbox);
  if (!result) util::logf("SANDBOX", "Einrichtung fehlgeschlagen: {}", result.error());
  return result;
}

void install_runtime_parts(bool allow_lan) {
  netguard::set_allow_lan(allow_lan);
  netguard::install();
  qemu::install_seam();
}

}  // namespace velk::provision
