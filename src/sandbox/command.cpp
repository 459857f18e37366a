/*
 * Runs one shell script in the sandbox as velk and folds the outcome into a SandboxOutput. Both
 * public calls end in run_as_velk, which checks readiness, builds the full script from the bash
 * line, the seam's prefix, the change of folder and the pinned script, and hands it to the
 * channel. The desktop seam is process-wide state behind its own mutex, while readiness lives in
 * the handle under the handle's mutex.
 */
#include "sandbox/command.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "sandbox/detect.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/build_values.hpp"

namespace velk::sandbox {
namespace {
std::mutex g_seam_mutex;
// Hands out a reference to the one stored seam, so callers hold g_seam_mutex while they use it.
DesktopSeam& seam_slot() {
  static DesktopSeam seam;
  return seam;
}
}  // namespace

DesktopSeam desktop_seam() {
  // The caller gets a copy, so the seam's functions run later without g_seam_mutex held.
  std::lock_guard lock(g_seam_mutex);
  return seam_slot();
}

std::string not_set_up_text() { return text("not_set_up", {util::sandbox_os_name()}); }

void set_desktop_seam(DesktopSeam seam) {
  std::lock_guard lock(g_seam_mutex);
  seam_slot() = std::move(seam);
}

namespace {

SandboxOutput run_as_velk(const SandboxHandle& sandbox, std::string_view script, std::uint64_t timeout_secs,
                          const sandbox_channel::Variables& variables, bool git_writable) {
  const auto start = std::chrono::steady_clock::now();
  bool ready;
  {
    // The lock ends with this block, because is_ready takes the same mutex itself.
    std::lock_guard lock(sandbox.shared->mutex);
    ready = sandbox.shared->progress.distro_check && sandbox.shared->progress.distro_check->ready();
  }
  if (!ready && !is_ready(sandbox)) return SandboxOutput{"", not_set_up_text(), 0, 127};

  const DesktopSeam d = desktop_seam();
  // A script's "#!" line names its shell to the runner, so it stays the first line.
  constexpr std::string_view kBash = "#!/bin/bash\n";
  const bool bash = script.starts_with(kBash);
  // The bash line comes off here and goes back in front of the prefix, so pin_display sees the
  // bare script.
  if (bash) script.remove_prefix(kBash.size());
  std::string full = bash ? std::string(kBash) : std::string();
  full += d.env_prefix();
  // The shell's own test first: a command then starts no mkdir of its own once the folder is there.
  full += fmt::format("[ -d {0} ] || mkdir -p {0} 2>/dev/null; cd {0} || cd ~\n", kWorkspace);
  full += d.pin_display(std::string(script));
  // A limit beyond what a duration holds is no limit at all for practical purposes.
  const std::uint64_t secs = std::min<std::uint64_t>(timeout_secs, 100ull * 365 * 24 * 3600);
  auto out = git_writable ? sandbox_channel::run_git_writable(full, std::chrono::seconds(secs), variables)
                          : sandbox_channel::run("velk", full, std::chrono::seconds(secs), variables);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!out) return SandboxOutput{"", out.error(), ms, 1};
  return SandboxOutput{std::move(out->stdout_text), std::move(out->stderr_text), ms, out->code};
}

}  // namespace

SandboxOutput run_command(const SandboxHandle& sandbox, std::string_view script, std::uint64_t timeout_secs,
                          const sandbox_channel::Variables& variables) {
  return run_as_velk(sandbox, script, timeout_secs, variables, false);
}

SandboxOutput run_command_git_writable(const SandboxHandle& sandbox, std::string_view script, std::uint64_t timeout_secs,
                                       const sandbox_channel::Variables& variables) {
  return run_as_velk(sandbox, script, timeout_secs, variables, true);
}

}  // namespace velk::sandbox
