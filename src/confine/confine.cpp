/*
 * Keeps one process-wide on/off flag and brings the sandbox in line with it. A changed setting
 * starts a background task that runs a script as root through the sandbox channel, looks for
 * markers in its output and may follow up with a package install. Failures end up in the log and
 * do not reach the caller.
 */
#include "confine/confine.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "helpers/unicode.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/packages.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::confine {
namespace {
using namespace std::chrono_literals;

// 0 unset, 1 off, 2 on.
std::atomic<int> g_flag{0};
std::mutex g_seam_mutex;
Seam& seam_slot() {
  static Seam seam;
  return seam;
}

// Trimmed and cut to 300 characters (not bytes), "…" appended when cut.
std::string trimmed_cut(std::string_view s) {
  s = helpers::trim(s);
  // The head is a view into the trimmed text, so equal byte sizes mean that nothing was cut.
  std::string_view head = helpers::first_chars(s, 300);
  return head.size() == s.size() ? std::string(s) : std::string(head) + "…";
}

}  // namespace

// Unset counts as on; an explicit off (1) is what lifts confinement.
bool confine_apps() { return g_flag.load() != 1; }

bool apply_setting(const sandbox::SandboxHandle& sandbox, bool on) {
  // Storing and fetching the old value is one atomic step, so two callers cannot both see the same
  // change. Off at start goes 0 to 1 without a run; on after that goes 1 to 2 and starts one.
  const int before = g_flag.exchange(on ? 2 : 1);
  if (before == 0 || before == (on ? 2 : 1)) return false;
  util::spawn_task("confine-setup", [sandbox](std::stop_token) { setup(sandbox); });
  return true;
}

void set_seam(Seam seam) {
  std::lock_guard lock(g_seam_mutex);
  seam_slot() = std::move(seam);
}

void setup(const sandbox::SandboxHandle& sandbox) {
  (void)sandbox;
  if (runtime::local_mode()) return;
  const bool on = confine_apps();
  Seam seam;
  {
    // The seam is copied under the lock and called outside it, so a slow script builder does not
    // block set_seam().
    std::lock_guard lock(g_seam_mutex);
    seam = seam_slot();
  }
  auto out = sandbox_channel::run("root", seam.script_text(on), 30s);
  if (!out) {
    util::logf("SANDBOX", "Einschränkung nicht eingerichtet: {}", out.error());
    return;
  }
  const std::string& text = out->stdout_text;
  // Tested before CONFINE_OK because an answer may hold both markers. With confinement off, a
  // missing bubblewrap does not matter and the answer falls through to the next branch.
  if (text.find("NO_BWRAP") != std::string::npos && on) {
    auto install = sandbox_channel::run("root", sandbox::apt_script({"bubblewrap"}), 600s);
    if (!install) {
      util::logf("SANDBOX", "bubblewrap nicht installiert: {}", install.error());
    } else if (install->code != 0) {
      util::logf("SANDBOX", "bubblewrap nicht installiert: {}", trimmed_cut(install->stdout_text));
    } else {
      util::log("SANDBOX", "bubblewrap installiert – Browser und Zorvo laufen eingeschränkt");
    }
  } else if (text.find("CONFINE_OK") != std::string::npos) {
    util::logf("SANDBOX", "Browser und Zorvo eingeschränkt: {}", on ? "ja" : "nein (aus)");
  } else {
    util::logf("SANDBOX", "Einschränkung nicht eingerichtet: {}", trimmed_cut(text));
  }
}

}  // namespace velk::confine
