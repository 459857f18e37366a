/*
 * Finds out which system the sandbox holds and turns that into a readiness answer. is_ready drives
 * it: detect_distro runs one script as root, parse_os_release splits its output, classify picks a
 * kind, and phase_for maps the kind to a phase. detect_distro writes just os_name into the shared
 * progress; is_ready stores the check and the phase. The handle's mutex guards that progress and
 * is not held while the sandbox is being asked.
 */
#include "sandbox/detect.hpp"

#include <charconv>

#include "helpers/unicode.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"

namespace velk::sandbox {
namespace {
using namespace std::chrono_literals;

std::string_view strip(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

}  // namespace

// Without the marker the whole text counts as os-release lines, and revision and base stay empty.
// In the first part a later line with the same key wins.
OsRelease parse_os_release(std::string_view text) {
  OsRelease r;
  std::string_view first = text, second;
  if (auto at = text.find("VELK_MARKER_BEGIN"); at != std::string_view::npos) {
    first = text.substr(0, at);
    second = text.substr(at + std::string_view("VELK_MARKER_BEGIN").size());
  }
  for (std::string_view line : helpers::split_lines(first)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(strip(strip(helpers::trim(line.substr(eq + 1)), '"'), '\''));
    if (key == "ID") r.id = value;
    else if (key == "VERSION_ID") r.version_id = value;
    else if (key == "EDITION") r.edition = value;
    else if (key == "PRETTY_NAME") r.pretty_name = value;
  }
  bool revision_seen = false;
  for (std::string_view line : helpers::split_lines(second)) {
    // The first revision line decides, even when its value does not parse: \"+3\" gives 3, while
    // \"3a\" or an empty value leaves the revision unset.
    if (!revision_seen && line.starts_with("VELK_IMAGE_REVISION=")) {
      revision_seen = true;
      std::string_view v = helpers::trim(line.substr(std::string_view("VELK_IMAGE_REVISION=").size()));
      if (v.starts_with('+')) v.remove_prefix(1);
      std::uint32_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) r.revision = n;
    } else if (r.base.empty() && line.starts_with("VELK_BASE=")) {
      r.base = std::string(helpers::trim(line.substr(std::string_view("VELK_BASE=").size())));
    }
  }
  return r;
}

std::string display_name(const OsRelease& r) {
  std::string name = r.pretty_name.empty() ? r.id : r.pretty_name;
  if (!r.edition.empty() && name.find(r.edition) == std::string::npos) name += " " + r.edition;
  return name;
}

// The order matters: a host base with a revision is judged before the debian test, so a Debian
// host's folders do not set the debian flag. Revisions 0 and 1 are outdated, 2 and up current.
// Debian on a host base without a revision falls through to foreign, as does Ubuntu with a
// revision but no host base.
DistroCheck classify(const OsRelease& r) {
  using K = DistroCheck::Kind;
  auto by_revision = [](std::uint32_t rev) {
    return rev <= 1 ? DistroCheck{K::outdated, {}, rev} : DistroCheck{K::current, {}, rev};
  };
  if (r.id == "linuxmint") {
    if (r.revision) return by_revision(*r.revision);
    return DistroCheck{K::unversioned, {}, 0};
  }
  if (r.base == "host" && r.revision) return by_revision(*r.revision);
  if (r.id == "debian" && r.base != "host") {
    DistroCheck check = r.revision ? by_revision(*r.revision) : DistroCheck{K::unversioned, {}, 0};
    check.debian = true;
    return check;
  }
  if (r.id == "ubuntu" && !r.revision) return DistroCheck{K::unversioned, {}, 0};
  return DistroCheck{K::foreign, r.pretty_name.empty() ? r.id : r.pretty_name, 0};
}

Phase phase_for(const DistroCheck& check) {
  switch (check.kind) {
    case DistroCheck::Kind::not_installed: return Phase::not_installed;
    case DistroCheck::Kind::foreign: return Phase::legacy;
    case DistroCheck::Kind::unversioned: return Phase::incomplete;
    case DistroCheck::Kind::outdated: return Phase::outdated;
    case DistroCheck::Kind::current: return Phase::ready;
    case DistroCheck::Kind::not_answering: return Phase::not_answering;
  }
  return Phase::none;
}

DistroCheck detect_distro(const SandboxHandle& sandbox) {
  if (!runtime::sandbox_installed()) {
    std::lock_guard lock(sandbox.shared->mutex);
    sandbox.shared->progress.os_name.clear();
    return DistroCheck{DistroCheck::Kind::not_installed, {}, 0};
  }
  // The marker is echoed even when the files before it are missing, so parse_os_release can still
  // tell the two parts apart.
  auto out = sandbox_channel::run(
      "root",
      "cat /etc/os-release 2>/dev/null; grep '^EDITION=' /etc/linuxmint/info 2>/dev/null; echo VELK_MARKER_BEGIN; "
      "cat /etc/velk-release 2>/dev/null; true",
      60s);
  if (!out) {
    // A sandbox that does not answer is not a foreign system: nothing may replace it on that ground.
    util::logf("SANDBOX", "Distro nicht lesbar: {}", out.error());
    return DistroCheck{DistroCheck::Kind::not_answering, "VELK-Sandbox", 0};
  }
  OsRelease release = parse_os_release(out->stdout_text);
  {
    std::lock_guard lock(sandbox.shared->mutex);
    sandbox.shared->progress.os_name = display_name(release);
  }
  return classify(release);
}

bool is_ready(const SandboxHandle& sandbox) {
  Phase phase;
  {
    std::lock_guard lock(sandbox.shared->mutex);
    phase = sandbox.shared->progress.phase;
  }
  // While work is in progress its phase, step and fraction are left alone, and the last stored
  // check answers. Otherwise detect_distro runs before the lock is taken, since it locks the same
  // mutex itself.
  if (!is_working(phase)) {
    DistroCheck check = detect_distro(sandbox);
    std::lock_guard lock(sandbox.shared->mutex);
    SandboxProgress& p = sandbox.shared->progress;
    p.distro_check = check;
    p.phase = phase_for(check);
    p.step.clear();
    p.detail.clear();
    p.fraction.reset();
  }
  std::lock_guard lock(sandbox.shared->mutex);
  return sandbox.shared->progress.distro_check && sandbox.shared->progress.distro_check->ready();
}

}  // namespace velk::sandbox
