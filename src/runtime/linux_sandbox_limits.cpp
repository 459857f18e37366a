// The resource limits of the running instance's cgroup.
#include "runtime/linux_sandbox_steps.hpp"

namespace velk::runtime::linux_sandbox {

// Fixed limits from the options win, then the installed source, then limits_for(0, 0). Takes no
// lock itself, though g_limits is guarded by g_mutex: apply_limits calls it with the mutex held.
ResourceLimits current_limits() {
  if (g_options.limits) return *g_options.limits;
  return g_limits ? g_limits() : limits_for(0, 0);
}

void set_limits_source(std::function<ResourceLimits()> source) {
  std::lock_guard lock(g_mutex);
  g_limits = std::move(source);
}

std::expected<void, std::string> apply_limits() {
  std::lock_guard lock(g_mutex);
  if (!g_instance) return {};
  return update_cgroup(g_instance->cgroup, current_limits());
}

}  // namespace velk::runtime::linux_sandbox
