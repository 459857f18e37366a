#pragma once
// The Linux sandbox's resource limits: memory, tasks (processes and threads) and processor time,
// bounded through a cgroup that the program owns (a child of its own cgroup v1 hierarchies or of the
// unified v2 root when it runs as root, or a scope that systemd delegates where systemd manages the
// cgroups) and, where no cgroup can be had, through rlimits on every process that enters the
// sandbox and a lower priority. The sandbox's first process and every entering process join the
// cgroup before anything of the sandbox runs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/process.hpp"

namespace velk::runtime::linux_sandbox {

struct ResourceLimits {
  std::uint64_t memory_bytes = 0;  // 0: no bound
  std::uint32_t tasks = 0;         // processes and threads together; 0: no bound
  std::uint32_t cpu_percent = 0;   // of one processor (200: two processors' time); 0: no bound
  bool operator==(const ResourceLimits&) const = default;
};

inline constexpr std::uint32_t kDefaultTasks = 4096;

// The limits for the user's choice of memory (whole GB) and processors, 0 meaning the default the
// sandbox has without a choice: half of this computer's memory and all its processors, as WSL
// does; VELK_SANDBOX_TASKS replaces the task limit (0: no bound). `mem_total` and `cpus` are this
// computer's.
ResourceLimits limits_for(std::uint32_t memory_gb, std::uint32_t processors, std::uint64_t mem_total, unsigned cpus);
ResourceLimits limits_for(std::uint32_t memory_gb, std::uint32_t processors);

// Where the sandbox's processes go.
struct Cgroup {
  std::string kind;  // "v1", "v2", "systemd", "rlimits" or "none"
  // The folders made for it with their controller ("" for a v2 folder, which has them all).
  std::vector<std::pair<std::filesystem::path, std::string>> dirs;
  pid_t keeper = -1;  // systemd's scope lives while this process does
  std::string note;   // what could not be bounded, or why no cgroup could be had
  ResourceLimits limits;
  std::vector<std::filesystem::path> procs() const;  // the cgroup.procs files every process joins
};

// One line of /proc/<pid>/cgroup: "<id>:<controllers>:<path>".
struct CgroupLine {
  std::string controllers;  // "memory", "cpu,cpuacct", "" for v2's unified line
  std::string path;
};
std::vector<CgroupLine> parse_cgroup_file(std::string_view text);
// The mount point of a cgroup v1 controller in a /proc/self/mountinfo text ("" when none).
std::string v1_mount_point(std::string_view mountinfo, std::string_view controller);
// The files and values that bound a v1 controller's cgroup, and a v2 cgroup, in writing order.
std::vector<std::pair<std::string, std::string>> v1_settings(std::string_view controller, const ResourceLimits& limits);
std::vector<std::pair<std::string, std::string>> v2_settings(const ResourceLimits& limits);

// Where the cgroups and the process files are, and who asks: this machine's, or a test's tree.
struct CgroupHost {
  std::filesystem::path root = "/sys/fs/cgroup";             // the cgroup file systems
  std::filesystem::path proc = "/proc";                      // <proc>/self/cgroup, <proc>/<pid>/cgroup
  std::filesystem::path systemd_marker = "/run/systemd/system";  // present where systemd runs
  uid_t euid = 0;
  std::string systemd_run = "systemd-run";
  std::chrono::milliseconds scope_limit{10'000};  // for systemd to make the scope
  static CgroupHost system();                     // this machine, with this program's user
};

// Makes the sandbox's cgroup `name` with the limits (nothing bounded without limits: kind "none").
Cgroup make_cgroup(const ResourceLimits& limits, std::string_view name);
Cgroup make_cgroup(const ResourceLimits& limits, std::string_view name, const CgroupHost& host);
// Writes new limits into an existing cgroup (v1, v2); error for the kinds that take them only at
// the next start.
std::expected<void, std::string> update_cgroup(Cgroup& cgroup, const ResourceLimits& limits);
// Ends the keeper and removes the folders once no process is left in them (bounded wait).
void remove_cgroup(Cgroup& cgroup);

// `command` with the resource bounds: it joins the cgroup first (a host shell that writes its own
// PID into each process list, then becomes the command), or, without a cgroup, runs with the
// rlimits and a lower priority. It joins the process lists `also_join` too (a task container's).
util::Command bounded(const Cgroup& cgroup, util::Command command,
                      const std::vector<std::filesystem::path>& also_join = {});

// The cgroup of one task container (runtime/container.hpp), made beside or below the sandbox's:
//   - "v2": a folder of a cgroup v2 hierarchy: below the sandbox's own cgroup where that is v2 (a
//     child without controllers, so systemd's delegated scope takes it), else in the unified
//     hierarchy that a hybrid system mounts beside its v1 ones; ended with cgroup.kill (or frozen,
//     killed and thawed before cgroup.kill existed);
//   - "v1": a folder of the v1 freezer hierarchy: frozen, every member killed, thawed.
// Only membership matters: the limits stay the sandbox's.
struct TaskCgroup {
  std::string kind;  // "v2" or "v1"
  std::filesystem::path dir;
  std::filesystem::path procs() const { return dir / "cgroup.procs"; }
};
// `prefer`: "" takes the first kind that works, "v1" or "v2" only that one, "none" none.
std::optional<TaskCgroup> make_task_cgroup(const Cgroup& sandbox, std::string_view name, std::string_view prefer,
                                           const CgroupHost& host);

// The members of a task cgroup (process ids as this program sees them).
std::vector<pid_t> cgroup_members(const TaskCgroup& cgroup);
// Freezes every member (`frozen`) or lets them run again; a freeze answers true once the kernel
// says every member has stopped, within `limit`.
bool freeze_task_cgroup(const TaskCgroup& cgroup, bool frozen, std::chrono::milliseconds limit);
// Kills every member (v2: cgroup.kill, else frozen, killed, thawed; v1: the freezer likewise) and
// waits up to `limit` for the cgroup to be empty. Answers how many of the members found before the
// kill `counts` accepted, and how many members were still there at the end.
struct CgroupKill {
  std::uint64_t counted = 0;
  std::uint64_t left = 0;
};
CgroupKill kill_task_cgroup(const TaskCgroup& cgroup, std::chrono::milliseconds limit,
                            const std::function<bool(pid_t)>& counts);
// Removes the folder (bounded wait while the last members leave); false when it stays.
bool remove_task_cgroup(const TaskCgroup& cgroup);

// The rlimit arguments of prlimit(1) for the fallback ("--nproc=N", "--as=B").
std::vector<std::string> rlimit_args(const ResourceLimits& limits);

}  // namespace velk::runtime::linux_sandbox
