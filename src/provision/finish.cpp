// Hardening that every set-up ends with, and the finishing of a prebuilt image.
#include <chrono>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "netguard/netguard.hpp"
#include "provision/config.hpp"
#include "provision/progress.hpp"
#include "provision/provision.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "util/log.hpp"

namespace velk::provision {

// Hardens an installed system and completes a freshly installed one. finish_build runs harden
// first, then the finish script as root, and restarts the runtime only when that script exits with
// 0. harden succeeds without doing anything in local mode or when no system is installed;
// otherwise it runs harden_script as root, which carries the text from resolv_conf.
std::string resolv_conf() {
  return "# VELK: eigene DNS-Server (unabhaengig von Windows/VPN)\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n"
         "nameserver 9.9.9.9";
}

std::string harden_script(bool vm) {
  std::string s;
  // The virtual machine applies its guard itself (and keeps it as its boot script); the Linux
  // sandbox gets its rules host-side before its way out opens.
  if (vm) s += netguard::vm_install_script(netguard::current_inputs()) + "\n";
  // Base64 spares the multi-line text any shell quoting. The command substitutions strip trailing
  // newlines on both sides, so a file written by an earlier run compares equal and is left alone.
  // Removing the file first matters when it is a symbolic link: the redirection would otherwise
  // write into the link's target.
  s += fmt::format(
      "NEWDNS=$(echo {} | base64 -d); if [ \"$(cat /etc/resolv.conf 2>/dev/null)\" != \"$NEWDNS\" ]; then rm -f "
      "/etc/resolv.conf; printf '%s\\n' \"$NEWDNS\" > /etc/resolv.conf; fi\n",
      sandbox_channel::encode_base64(resolv_conf()));
  // rmdir takes only empty folders, so one with content stays; the closing true makes the exit
  // code 0 either way.
  s += "rmdir /mnt/[a-z] 2>/dev/null; true\n";
  return s;
}

std::expected<void, std::string> harden() {
  if (runtime::local_mode() || !runtime::system_installed()) return {};
  const bool vm = runtime::vm_active();
  if (!vm) netguard::apply_guard();
  auto run = sandbox_channel::run("root", harden_script(vm), config().harden_limit);
  if (!run) return std::unexpected(run.error());
  return {};
}

std::expected<std::string, std::string> finish_build(const sandbox::SandboxHandle& sandbox) {
  if (auto h = harden(); !h) return std::unexpected(h.error());
  set_progress(sandbox, sandbox::Phase::step_desktop, 0.95f);
  const Config cfg = config();
  const std::string tz = cfg.time_zone ? cfg.time_zone() : std::string();
  auto run = sandbox_channel::run("root", sandbox_os::finish_script(tz), cfg.finish_limit);
  if (!run) return std::unexpected(run.error());
  if (run->code != 0) {
    return std::unexpected(sandbox::message("sandbox_build_failed", {"finish", helpers::trim(run->stderr_text)}));
  }
  if (auto r = runtime::restart(); !r) return std::unexpected(r.error());
  return sandbox::message("sandbox_created", {sandbox_os::kTargetOs});
}

}  // namespace velk::provision
