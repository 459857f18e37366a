/*
 * Runs two periodic background jobs: the automatic memory upkeep and the security update in the
 * sandbox. Each loop sleeps in a way that a stop request interrupts, then makes one attempt that
 * first goes through its conditions and gives up quietly when one does not hold. The upkeep loop
 * keeps the time of its last attempt itself. The security job relies on a record behind its hooks,
 * on a mutex against parallel attempts and on a time stamp inside the sandbox.
 */
#include "maintenance/tick.hpp"

#include <condition_variable>

#include "helpers/unicode.hpp"
#include "maintenance/status.hpp"
#include "sandbox/security.hpp"
#include "util/log.hpp"

namespace velk::maintenance {
namespace {

// Sleeps for `d` unless `stop` fires first; false when stopped.
bool sleep_for(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so the wait ends by timeout or stop and returns false both
  // times; the token then tells the two apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

bool maintenance_tick_once(const TickHooks& hooks, std::optional<std::chrono::steady_clock::time_point>& last_attempt,
                           std::chrono::steady_clock::time_point now) {
  if (hooks.agent_busy()) return false;
  if (hooks.run.upkeep.get().running) return false;
  // The gap is measured on the steady clock from the last attempt. With the default of six hours,
  // 5 h is refused and exactly 6 h passes. The due check below takes its own wall-clock time, not
  // `now`.
  if (last_attempt && now - *last_attempt < hooks.gap) return false;
  std::filesystem::path vault = hooks.vault_dir();
  if (!upkeep_due(vault, hooks.upkeep_days())) return false;
  // Automatic runs only use the local model.
  if (!hooks.run.model.availability(hooks.run.model.config()).local) return false;
  // Set before the run and whatever its outcome, so a failed run also waits for the gap. The
  // refusals above leave it untouched.
  last_attempt = now;
  RunContext context = hooks.run;
  context.automatic = true;
  if (run_upkeep(context, vault) && hooks.reload_index) hooks.reload_index();
  return true;
}

void maintenance_tick(const TickHooks& hooks, std::stop_token stop) {
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  while (sleep_for(hooks.period, stop)) maintenance_tick_once(hooks, last_attempt);
}

std::string security_update_script() {
  // The first output line is the verdict: LAST for a stamp younger than 86400 seconds, DONE after
  // a run, FAILED otherwise. The stamp is tested again after the lock, because another run may
  // have finished during the wait. Descriptor 9 keeps the lock until the shell ends. The stamp
  // file holds the time, then the packages, and is written even when nothing was upgradable.
  static constexpr std::string_view kLines[] = {
      "mkdir -p /var/lib/velk",
      "f=/var/lib/velk/security-updates",
      "now=$(date +%s)",
      "if [ -s $f ] && [ $((now - $(head -n1 $f))) -lt 86400 ]; then echo LAST; cat $f; exit 0; fi",
      // The sandbox's apt lock: no other package run (an install, another update) at the same time.
      "exec 9>/var/lib/velk/apt.lock",
      "flock -w 1800 9 || { echo FAILED; exit 0; }",
      "if [ -s $f ] && [ $((now - $(head -n1 $f))) -lt 86400 ]; then echo LAST; cat $f; exit 0; fi",
      "export DEBIAN_FRONTEND=noninteractive",
      // The log lives in root's own /var/log: a name in /tmp may be a link a task left there.
      "apt-get -o DPkg::Lock::Timeout=120 update -qq >/var/log/velk-security.log 2>&1 || { echo FAILED; exit 0; }",
      "pk=$(apt list --upgradable 2>/dev/null | awk -F'[/ ]' 'NR>1 && ($2 ~ /-security/ || $1 ~ /^chromium/) {print "
      "$1}' | sort -u | tr '\\n' ' ')",
      "if [ -n \"$pk\" ]; then",
      "  apt-get -o DPkg::Lock::Timeout=120 install --only-upgrade -y -q -o Dpkg::Options::=--force-confold $pk "
      ">>/var/log/velk-security.log 2>&1 || { echo FAILED; exit 0; }",
      "fi",
      "printf '%s\\n%s\\n' \"$now\" \"$pk\" > $f",
      "echo DONE; cat $f",
  };
  std::string out;
  for (auto line : kLines) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

// The mutex sits behind a shared pointer, so copies of the object share one guard.
SecurityUpdates::SecurityUpdates() : attempt_mutex_(std::make_shared<std::mutex>()) {}

bool SecurityUpdates::attempt(const SecurityHooks& hooks) const {
  // Does not wait: a second caller returns at once. The guard is held until the function returns,
  // which includes the whole root run.
  std::unique_lock guard(*attempt_mutex_, std::try_to_lock);
  if (!guard.owns_lock()) return false;  // another attempt is under way
  if (hooks.agent_busy()) return false;
  std::string state = hooks.provisioning_state();
  if (state != "outdated" && state != "ready") return false;
  if (hooks.local_sandbox()) return false;
  std::int64_t now = hooks.now_seconds ? hooks.now_seconds()
                                       : std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
  // With no record the script still runs; its own stamp can then answer LAST, which refills the
  // record without package work.
  if (auto at = hooks.last_at(); at && now - *at < 86'400) return false;
  auto ran = hooks.run_root(security_update_script(), std::chrono::seconds(900));
  // The script could not be run at all; the record stays, but this still counts as tried.
  if (!ran) return true;
  if (auto record = sandbox::security_update_check(ran->stdout_text)) {
    hooks.store(*record);
  } else {
    util::log("SECURITY", "no update: " + std::string(helpers::trim(ran->stdout_text)));
  }
  return true;
}

const SecurityUpdates& security_updates() {
  static const SecurityUpdates updates;
  return updates;
}

void security_update_task(const SecurityHooks& hooks, const SecurityUpdates& updates, std::stop_token stop) {
  if (!sleep_for(hooks.first_wait, stop)) return;
  // Asks at every period, hourly by default; the one-day check in `attempt` keeps this from
  // becoming an hourly update.
  do {
    updates.attempt(hooks);
  } while (sleep_for(hooks.period, stop));
}

}  // namespace velk::maintenance
