/*
 * Turns the progress record into the JSON of the status report. The phase picks a text key, the
 * key and the record's numbers make the message, and the last detection result gives the state
 * unless work is running. The toolset functions add their own keys to an object the caller already
 * has.
 */
#include "sandbox/status.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/texts.hpp"
#include "util/build_values.hpp"

namespace velk::sandbox {
namespace {
// What "Set up the sandbox" makes with this build.
std::string target_os() { return std::string(util::sandbox_os_name()) + " Xfce"; }

// A fraction as JSON in its shortest form (0.725, not the 0.7250000238418579 of its double).
nlohmann::ordered_json fraction_value(std::optional<float> f) {
  // JSON has no infinity or NaN, so these become null, like a missing fraction.
  if (!f || !std::isfinite(*f)) return nullptr;
  char buf[32];
  // Written as a float and read back as a double, the value becomes the double nearest to the
  // short decimal, which then prints short as well.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *f);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

// Rounds to whole MiB with halves going up: 1572864 bytes are 1.5 MiB and give "2".
std::string mib(std::uint64_t bytes) {
  return fmt::format("{}", static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / 1048576.0)));
}
}  // namespace

std::string status_key(Phase phase, const std::string& step) {
  switch (phase) {
    case Phase::none: return "sandbox_not_checked";
    case Phase::ready: return "sandbox_ready";
    case Phase::outdated: return "sandbox_outdated";
    case Phase::not_installed: return "sandbox_not_installed";
    case Phase::legacy: return "sandbox_legacy";
    case Phase::incomplete: return "sandbox_incomplete";
    case Phase::not_answering: return "sandbox_no_answer";
    case Phase::downloading: return "sandbox_downloading";
    case Phase::verifying: return "sandbox_verifying";
    case Phase::backing_up: return "sandbox_backing_up";
    case Phase::importing: return "sandbox_importing";
    case Phase::os_step:
      // Only these five names have a text of their own; any other step, the empty one included,
      // shows the cleanup text.
      for (const char* known : {"prepare", "repos", "upgrade", "packages", "configure"}) {
        if (step == known) return std::string("sandbox_step_") + known;
      }
      return "sandbox_step_cleanup";
    case Phase::step_desktop: return "sandbox_step_desktop";
    case Phase::restoring: return "sandbox_restoring";
  }
  return "sandbox_not_checked";
}

// No check at all gives "unknown", which differs from "missing", where a check found no sandbox.
std::string image_state(const std::optional<DistroCheck>& check) {
  if (!check) return "unknown";
  switch (check->kind) {
    case DistroCheck::Kind::not_installed: return "missing";
    case DistroCheck::Kind::foreign: return "legacy";
    case DistroCheck::Kind::unversioned: return "incomplete";
    case DistroCheck::Kind::outdated: return "outdated";
    case DistroCheck::Kind::current: return "ready";
    case DistroCheck::Kind::not_answering: return "not_answering";
  }
  return "unknown";
}

nlohmann::ordered_json status_text(const SandboxHandle& sandbox) {
  // Held to the end so that all fields come from one moment. Calling sandbox.progress() in here
  // would lock the same mutex twice, which std::mutex does not allow.
  std::lock_guard lock(sandbox.shared->mutex);
  const SandboxProgress& p = sandbox.shared->progress;
  const std::string key = status_key(p.phase, p.step);
  std::string msg;
  switch (p.phase) {
    case Phase::ready:
    case Phase::outdated: msg = text(key, {p.os_name}); break;
    case Phase::legacy: msg = text(key, {p.os_name, target_os()}); break;
    case Phase::downloading: msg = text(key, {mib(p.bytes_done), mib(p.bytes_total)}); break;
    default: msg = text(key); break;
  }
  const bool working = is_working(p.phase);
  nlohmann::ordered_json out;
  // Also true for an outdated sandbox, since ready() covers both outdated and current.
  out["provisioned"] = p.distro_check && p.distro_check->ready();
  out["distro"] = runtime::local_mode() ? "velk-sandbox" : (runtime::vm_active() ? "VM (QEMU)" : "VELK-Sandbox");
  out["workspace"] = kWorkspace;
  out["message"] = error_text(key, std::move(msg));
  // Running work hides the detection result; once it ends, the state comes from distro_check
  // again, not from the phase.
  out["state"] = working ? std::string("working") : image_state(p.distro_check);
  out["os_name"] = p.os_name;
  out["target_os"] = target_os();
  // A fraction left over from finished work is not reported.
  out["progress"] = working ? fraction_value(p.fraction) : nlohmann::ordered_json(nullptr);
  out["detail"] = p.detail;
  // Lock order: the progress record, then the security-update record.
  if (auto security = security_updates()) {
    nlohmann::ordered_json s;
    s["at"] = security->at;
    s["packages"] = security->packages;
    s["browser"] = security->browser;
    out["security"] = std::move(s);
  } else {
    out["security"] = nullptr;
  }
  return out;
}

void toolset_states_json(nlohmann::ordered_json& into, const std::vector<ToolsetItem>& items) {
  // Created as an array explicitly, so that no items give [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json o;
    o["id"] = item.id;
    o["state"] = item.state;
    o["error"] = item.error;
    list.push_back(std::move(o));
  }
  into["items"] = std::move(list);
}

void toolset_progress_json(nlohmann::ordered_json& into, std::optional<float> progress) {
  into["progress"] = fraction_value(progress);
}

}  // namespace velk::sandbox
