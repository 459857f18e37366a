#pragma once
// The sandbox's part of the application state: the progress record that detection, provisioning
// and downloads write and the status report reads, and the set-up lock. The application state holds
// one SandboxHandle (`state.sandbox`); copies share the same record, so a task may keep one.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk::sandbox {

enum class Phase {
  none,
  ready,
  outdated,
  not_installed,
  legacy,
  incomplete,
  not_answering,  // the sandbox did not answer its detection
  downloading,
  verifying,
  backing_up,
  importing,
  os_step,  // with a step name in SandboxProgress::step
  step_desktop,
  restoring,
};
// True for the phases of work in progress.
bool is_working(Phase phase);

// The last detection result.
struct DistroCheck {
  // not_answering: the runtime has a sandbox but it did not answer (runtime down, channel and the
  // direct way failing); it is neither ready nor foreign, so nothing treats it as replaceable.
  enum class Kind { not_installed, foreign, unversioned, outdated, current, not_answering };
  Kind kind = Kind::not_installed;
  std::string name;           // foreign: the display name
  std::uint32_t revision = 0; // outdated, current
  bool debian = false;        // unversioned, outdated, current: a Debian root, finished its own way
  bool ready() const { return kind == Kind::outdated || kind == Kind::current; }
  bool operator==(const DistroCheck&) const = default;
};

struct SandboxProgress {
  Phase phase = Phase::none;
  std::string step;  // the step name of Phase::os_step
  std::string os_name;
  std::string detail;
  std::optional<DistroCheck> distro_check;
  std::optional<float> fraction;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

struct SandboxHandle {
  struct Shared {
    std::mutex mutex;  // over `progress`; taken briefly, never across a wait
    SandboxProgress progress;
    std::mutex work;   // the set-up lock: provisioning and moves take it without waiting
    // Called with a copy of the record after every change that provisioning makes (tests watch
    // the order of the phases); set before the work starts, never while it runs.
    std::function<void(const SandboxProgress&)> observer;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  // A copy of the record.
  SandboxProgress progress() const;
};
SandboxHandle new_sandbox_handle();

// The result of the last daily security update in this process (none before the first check).
struct SecurityUpdates {
  std::vector<std::string> packages;
  std::int64_t at = 0;
  bool browser = false;
};
std::optional<SecurityUpdates> security_updates();
void set_security_updates(SecurityUpdates record);

}  // namespace velk::sandbox
