// The cgroups of task containers in the running Linux sandbox.
#include "runtime/task_cgroups.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/read_text.hpp"
#include "util/log.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;

namespace {

// By container id. Taken after linux_sandbox's own lock where both are held.
std::mutex g_containers_mutex;
std::map<std::string, TaskCgroup> g_containers;
std::atomic<std::chrono::milliseconds> g_container_end_limit{std::chrono::milliseconds(5'000)};

// How many PID namespaces deep a process is (the entries of its NSpid line); 0 when it is gone.
std::size_t pid_depth(pid_t pid) {
  const std::string status = read_text(fmt::format("/proc/{}/status", pid));
  auto at = status.find("\nNSpid:");
  if (at == std::string::npos) return 0;
  auto end = status.find('\n', at + 1);
  std::istringstream words(status.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
  std::size_t n = 0;
  for (std::string w; words >> w;) ++n;
  return n;
}

pid_t parent_of(pid_t pid) {
  const std::string status = read_text(fmt::format("/proc/{}/status", pid));
  auto at = status.find("\nPPid:");
  if (at == std::string::npos) return 0;
  try {
    return static_cast<pid_t>(std::stol(status.substr(at + 6)));
  } catch (...) {
    return 0;
  }
}

// A process of the task: inside the sandbox's PID namespace and not entered from this side (the
// container's runner and the program's entries into the container have a parent out here).
bool task_process(pid_t pid) {
  static const std::size_t own = pid_depth(::getpid());
  if (pid_depth(pid) <= own) return false;
  const pid_t parent = parent_of(pid);
  return parent > 0 && pid_depth(parent) > own;
}

}  // namespace

std::optional<fs::path> join_container_cgroup(const Cgroup& sandbox, std::string_view container, std::string_view prefer) {
  if (container.empty() || !valid_container_id(container)) return std::nullopt;
  const std::string id(container);
  std::lock_guard lock(g_containers_mutex);
  auto it = g_containers.find(id);
  if (it == g_containers.end()) {
    auto made = make_task_cgroup(sandbox, fmt::format("velk-task-{}-{}", ::getpid(), id), prefer, CgroupHost::system());
    if (!made) {
      if (prefer != "none") util::logf("SANDBOX", "Keine Kontrollgruppe für {} – der Container hält seine Prozesse allein", id);
      return std::nullopt;
    }
    it = g_containers.emplace(id, std::move(*made)).first;
  }
  return it->second.procs();
}

void drop_container_cgroups() {
  std::map<std::string, TaskCgroup> containers;
  {
    std::lock_guard lock(g_containers_mutex);
    containers.swap(g_containers);
  }
  for (const auto& [id, cgroup] : containers) remove_task_cgroup(cgroup);
}

void set_container_end_limit(std::chrono::milliseconds limit) { g_container_end_limit.store(limit); }

std::optional<ContainerEnd> end_container_cgroup(const std::string& id) {
  TaskCgroup cgroup;
  {
    std::lock_guard lock(g_containers_mutex);
    auto it = g_containers.find(id);
    if (it == g_containers.end()) return std::nullopt;
    cgroup = it->second;
  }
  // The work runs unlocked: other commands keep entering the sandbox meanwhile.
  CgroupKill killed = kill_task_cgroup(cgroup, g_container_end_limit.load(), task_process);
  if (killed.left == 0 && remove_task_cgroup(cgroup)) {
    std::lock_guard lock(g_containers_mutex);
    auto it = g_containers.find(id);
    if (it != g_containers.end() && it->second.dir == cgroup.dir) g_containers.erase(it);
  } else {
    util::logf("SANDBOX", "Container {}: {} Prozesse überleben das Ende", id, killed.left);
  }
  return ContainerEnd{killed.counted, killed.left};
}

std::vector<std::string> container_cgroup_ids() {
  std::lock_guard lock(g_containers_mutex);
  std::vector<std::string> out;
  for (const auto& [id, cgroup] : g_containers) out.push_back(id);
  return out;
}

void release_container_cgroup(const std::string& id) {
  std::lock_guard lock(g_containers_mutex);
  auto it = g_containers.find(id);
  if (it == g_containers.end() || !cgroup_members(it->second).empty()) return;
  if (::rmdir(it->second.dir.c_str()) == 0 || errno == ENOENT) g_containers.erase(it);
}

std::string container_cgroup_kind(const std::string& id) {
  std::lock_guard lock(g_containers_mutex);
  auto it = g_containers.find(id);
  return it == g_containers.end() ? std::string() : it->second.kind;
}

}  // namespace velk::runtime::linux_sandbox
