/*
 * Sweeps the host's two maps one after the other, each under its own lock, so neither lock is held
 * while waiting for the other.
 */
#include "mesh/node/host_prune.hpp"

namespace velk::mesh::host {

Pruned prune(HostState& host, Clock::time_point now, std::int64_t unix_now, std::chrono::milliseconds idle) {
  Pruned pruned;
  {
    std::lock_guard lock(host.chats_lock);
    // A last_active later than `now` gives a negative difference, so that chat stays.
    pruned.chats = std::erase_if(host.chats, [&](const auto& entry) { return now - entry.second.last_active >= idle; });
  }
  {
    std::lock_guard lock(host.bindings_lock);
    pruned.bindings = std::erase_if(host.bindings, [&](const auto& entry) { return entry.second.until < unix_now; });
  }
  return pruned;
}

}  // namespace velk::mesh::host
