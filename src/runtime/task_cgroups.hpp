#pragma once
// The Linux sandbox's side of task containers (runtime/container.hpp): their cgroups, kept apart
// from the instance's own state under a lock of their own, so an end never waits for a start.
// linux_sandbox.cpp joins entries to them; the public calls are in linux_sandbox.hpp.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/limits.hpp"

namespace velk::runtime::linux_sandbox {

// The process list that an entry into container `id` joins: its cgroup, made on first use where
// one can be had (`prefer`: Options::task_cgroups); none without a container or a cgroup.
std::optional<std::filesystem::path> join_container_cgroup(const Cgroup& sandbox, std::string_view id,
                                                          std::string_view prefer);
// The instance stopped: every container's cgroup (empty with its PID namespace) goes.
void drop_container_cgroups();
void set_container_end_limit(std::chrono::milliseconds limit);

}  // namespace velk::runtime::linux_sandbox
