#pragma once
// The node's upkeep of the host's memory: chat states that no buyer has used for a while and
// reservation bindings whose time is over are dropped, so a host that serves many buyers does not
// keep every conversation it ever saw.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "mesh/node/node.hpp"

namespace velk::mesh::host {

struct Pruned {
  std::size_t chats = 0;
  std::size_t bindings = 0;
  bool operator==(const Pruned&) const = default;
};

// Removes the chat states last active `idle` or longer before `now` and the bindings whose until
// (Unix seconds) lies before `unix_now`. A buyer whose chat went sends it whole again on its next
// turn ("unknown"); a binding only outlives its reservation by a grace period, so a reservation it
// guarded can no longer be presented.
Pruned prune(HostState& host, Clock::time_point now, std::int64_t unix_now, std::chrono::milliseconds idle);

}  // namespace velk::mesh::host
