/*
 * Keeps the last security-update result for the whole process and gives out copies of it and of
 * the progress record, each made under its own mutex.
 */
#include "sandbox/state.hpp"

namespace velk::sandbox {
namespace {
std::mutex g_security_mutex;
std::optional<SecurityUpdates> g_security;
}  // namespace

bool is_working(Phase phase) {
  switch (phase) {
    case Phase::downloading:
    case Phase::verifying:
    case Phase::backing_up:
    case Phase::importing:
    case Phase::os_step:
    case Phase::step_desktop:
    case Phase::restoring:
      return true;
    // A phase added to the enum counts as idle until it is listed above.
    default:
      return false;
  }
}

SandboxProgress SandboxHandle::progress() const {
  std::lock_guard lock(shared->mutex);
  return shared->progress;
}

SandboxHandle new_sandbox_handle() { return SandboxHandle{}; }

std::optional<SecurityUpdates> security_updates() {
  std::lock_guard lock(g_security_mutex);
  return g_security;
}

void set_security_updates(SecurityUpdates record) {
  std::lock_guard lock(g_security_mutex);
  g_security = std::move(record);
}

}  // namespace velk::sandbox
