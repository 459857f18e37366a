#pragma once
// The two background tasks of this subsystem: the memory upkeep tick (an automatic upkeep when the
// current vault's run is due, at most every six hours, never while the chat agent works) and the
// daily security update inside the sandbox.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/run.hpp"
#include "sandbox/state.hpp"

namespace velk::maintenance {

struct TickHooks {
  std::function<bool()> agent_busy;
  std::function<std::uint32_t()> upkeep_days;          // the setting memory_upkeep_days
  std::function<std::filesystem::path()> vault_dir;    // the current project's vault
  std::function<void()> reload_index;                  // the application's note index, after a run
  RunContext run;                                      // `automatic` is set by the tick
  std::chrono::milliseconds period{300'000};
  std::chrono::milliseconds gap{21'600'000};
};

// One turn of the tick: true when it started a run. `last_attempt` is the tick's own memory.
bool maintenance_tick_once(const TickHooks& hooks, std::optional<std::chrono::steady_clock::time_point>& last_attempt,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Sleeps a period, then checks; until `stop` fires.
void maintenance_tick(const TickHooks& hooks, std::stop_token stop);

// ---- daily security update ----------------------------------------------------------------

// The last security-update record, as the sandbox keeps and reports it; the script's report is
// read by `sandbox::security_update_check`.
using SecurityRecord = sandbox::SecurityUpdates;

// The root script: updates security packages and the browser at most once a day, holding the
// sandbox's apt lock (/var/lib/velk/apt.lock) so it never overlaps another package run.
std::string security_update_script();

struct SandboxRun {
  std::string stdout_text;
  int exit_code = 0;
};

struct SecurityHooks {
  std::function<bool()> agent_busy;
  // The provisioning state: "missing", "legacy", "incomplete", "outdated", "ready"; empty while
  // not determined.
  std::function<std::string()> provisioning_state;
  std::function<bool()> local_sandbox;
  // Runs a script as root in the sandbox; an error when it cannot be run at all.
  std::function<std::expected<SandboxRun, std::string>(const std::string& script, std::chrono::seconds limit)> run_root;
  // The process-wide last record (kept by the sandbox, which reports it in its status): its time,
  // and replacing it.
  std::function<std::optional<std::int64_t>()> last_at;
  std::function<void(const SecurityRecord&)> store;
  std::function<std::int64_t()> now_seconds;  // empty: the system clock
  std::chrono::milliseconds first_wait{600'000};
  std::chrono::milliseconds period{3'600'000};
};

// The guard that keeps attempts apart: never two at once.
class SecurityUpdates {
 public:
  SecurityUpdates();
  // One attempt when its conditions hold; true when the script was tried.
  bool attempt(const SecurityHooks& hooks) const;

 private:
  std::shared_ptr<std::mutex> attempt_mutex_;
};

// The process-wide guard.
const SecurityUpdates& security_updates();

void security_update_task(const SecurityHooks& hooks, const SecurityUpdates& updates, std::stop_token stop);

}  // namespace velk::maintenance
