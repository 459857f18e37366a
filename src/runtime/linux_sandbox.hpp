#pragma once
// The Linux sandbox: one bubblewrap instance per program run that holds the sandbox's namespaces
// (user, mount, PID, IPC, UTS, network), entered with nsenter for every command.
//
// Inside, `root` is uid 0 and `velk` uid 31337. The user namespace maps, by who runs the program:
//   - range (the program runs as root): inside 0..65535 → host kRangeBase.. (or root's entry in
//     /etc/subuid); the sandbox's processes run as those host ids, never as host root;
//   - subordinate (a normal user with an /etc/subuid entry and newuidmap): inside 0 → the user,
//     1..65535 → the subordinate range;
//   - single (any other normal user): inside 0 → the user only; `velk` then lives in a nested user
//     namespace (unshare --map-user), which keeps uid 31337 and the home but not the separation
//     from root.
// The root file system is the installed root (data folder sandbox_distro/rootfs) once provisioning
// has made one; until then the host's system folders are bound read-only and the sandbox's own
// folders come from the data folder's `sandbox` folder: /home (with velk), /root, /etc (generated
// passwd, group, hosts, resolv.conf and release file; chosen host files bound read-only over it),
// /var and /usr/local. /tmp is private to the instance. The network is a namespace of its own with
// user-mode outbound access through slirp4netns, the host's loopback out of reach; the way out is
// opened only after the network guard's rules are in force in that namespace (set_network_guard).
// Every command entered as root runs without CAP_NET_ADMIN, so no sandbox process, root included,
// can change those rules; only the guard's own runs (run_in_network) hold it.
#include <sys/types.h>

#include <functional>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/child_process.hpp"
#include "runtime/confinement.hpp"
#include "runtime/container.hpp"
#include "runtime/limits.hpp"
#include "util/process.hpp"

namespace velk::runtime::linux_sandbox {

enum class IdMode { range, subordinate, single };
std::string_view id_mode_name(IdMode mode);

inline constexpr std::uint32_t kVelkUid = 31337;
// The first host id of the range mode when /etc/subuid has no entry for root.
inline constexpr std::uint32_t kRangeBase = 2'000'000'000;
inline constexpr std::uint32_t kRangeCount = 65536;

struct Options {
  std::filesystem::path data_dir;                   // empty: util::data_dir()
  std::chrono::milliseconds start_limit{10'000};    // for bubblewrap to report its namespaces
  std::chrono::milliseconds network_limit{5'000};   // for slirp4netns to come up
  std::optional<IdMode> id_mode;                    // none: VELK_SANDBOX_IDMAP, else by the user
  bool network = true;                              // outbound access through slirp4netns
  std::optional<ResourceLimits> limits;             // none: the limits source's, else the defaults
  // The cgroups of task containers: "" the first kind that works, "v1" or "v2" only that kind,
  // "none" none (the runner's subreaper alone holds them then).
  std::string task_cgroups;
  std::chrono::milliseconds container_end_limit{5'000};  // for a container's cgroup to be empty
};
// Replaces the options; a running instance keeps its own until it is stopped.
void configure(Options options);

// Starts the instance when it does not run. Errors: "bubblewrap (bwrap) is not installed", the
// spawn error, "bwrap: <its first error line>", "the sandbox did not start within <n> s".
std::expected<void, std::string> ensure_started();
bool is_running();
// Ends every process of the instance and waits for them (bounded). With `for_good` (the program's
// exit) no instance starts any more in this process.
void stop(bool for_good = false);

struct Status {
  bool running = false;
  pid_t init_pid = -1;             // the instance's PID 1, as the host sees it
  IdMode mode = IdMode::range;
  bool network = false;            // slirp4netns runs
  std::string root_kind;           // "installed" or "host"
  std::string network_note;        // why there is no outbound access, when there is none
  std::string guard;               // "applied", "failed" or "none" (no guard source, or not tried)
  std::string guard_note;          // the guard's failure text
  std::string limits;              // how resources are bounded: "v1", "v2", "systemd", "rlimits", "none"
  std::string limits_note;         // what could not be bounded
  ResourceLimits bounds;           // the limits in force
  std::vector<std::filesystem::path> cgroup_procs;  // the cgroup's process lists
};
Status status();

// The network guard: a POSIX sh script that sets the rules of the sandbox's network namespace and
// prints "GUARD_OK" once they are in force. It runs host-side (the host's iptables) as root of
// that namespace before the user-mode network starts; when it fails, or no source is set, the
// instance has no way out. Installed by the netguard module.
void set_network_guard(std::function<std::string()> script);
// Runs `script` with /bin/sh -s as root of the running instance's network namespace, with the
// host's programs and folders, holding CAP_NET_ADMIN there. Error: "the sandbox is not running",
// or the start failure.
std::expected<util::CommandOutput, std::string> run_in_network(const std::string& script,
                                                               std::chrono::milliseconds limit);
// Records the outcome of a guard run by netguard and opens (true) or closes (false) the running
// instance's way out accordingly. Error: the network's start failure.
std::expected<void, std::string> set_guard_result(bool applied, std::string note);

// Where the limits come from (the user's choice in the settings); read at every start and by
// apply_limits. Without a source: limits_for(0, 0).
void set_limits_source(std::function<ResourceLimits()> source);
// Writes the source's current limits into the running instance's cgroup; an error where they
// take effect only at the next start (systemd's scope, rlimits). Nothing to do when stopped.
std::expected<void, std::string> apply_limits();

// The installed root file system: <data>/sandbox_distro/rootfs.
std::filesystem::path distro_dir();
// Checks a root file system archive completely, unpacks it beside the current root and swaps the
// two once it is complete (the instance is stopped for the swap), then runs /bin/sh -c true in the
// new root as the sandbox's root: only when that works is the old root removed. A refused or
// broken archive, or a root that does not run the command ("the new root file system does not run
// a command: <why>"), leaves the current root in place; the instance is stopped after either way.
std::expected<void, std::string> install_root(const std::filesystem::path& archive);
// Removes the installed root and the sandbox's own folders (its home among them); the next start
// stands on the host's folders again. Callers make and check a backup first.
std::expected<void, std::string> remove_system();
// Removes a folder that may hold files of the sandbox's users (in the rootless mode they belong to
// subordinate ids, which only the sandbox's own user namespace may delete).
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// The host program that runs `argv` as `user` inside the running instance, a user other than root
// under `confinement` (see runtime::sandbox_command; that one checks the user name and starts the
// instance). With a task container's id it also joins that container's cgroup, made on first use
// where one can be had.
std::expected<util::Command, std::string> enter_command(std::string_view user, const std::vector<std::string>& argv,
                                                        Confinement confinement = Confinement::command,
                                                        std::string_view container = {});

// The cgroup of a task container (runtime/container.hpp): every member killed, the cgroup checked
// empty and removed. `ended` counts the task's own processes (not the program's entry into the
// sandbox nor the container's runner), `survivors` every member left after the limit. None when
// the container has no cgroup.
std::optional<ContainerEnd> end_container_cgroup(const std::string& id);
// The containers that have a cgroup in the running instance.
std::vector<std::string> container_cgroup_ids();
// Removes a container's cgroup once it is empty (its runner ended); one with members stays.
void release_container_cgroup(const std::string& id);
// The kind of a container's cgroup ("v2", "v1"), empty when it has none.
std::string container_cgroup_kind(const std::string& id);

// Starts `command` as root of a user namespace of its own with the sandbox's id map and nothing
// else of a sandbox (the host's files and network): the sandbox root is built this way, so that no
// package script ever runs as the host's root. Needs the range id mode (this program runs as root)
// or a subordinate id range of at least 65536 ids; else the error names what is missing.
std::expected<ChildProcess, std::string> spawn_as_namespace_root(const util::Command& command,
                                                                 SpawnOptions options);
// The host id that files made by that namespace's root belong to; none without a usable id map.
std::optional<uid_t> namespace_root_owner();

// True when `name` is an executable in one of PATH's folders.
bool program_found(std::string_view name);

// Where the sandbox's /home/velk lies on the host (<data>/sandbox/home/velk): the same folder
// whether the sandbox stands on an installed root or on the host's folders.
std::filesystem::path host_home();

// The folders, files and pure pieces below are exposed for tests.
std::filesystem::path state_dir();      // <data>/sandbox
std::optional<std::filesystem::path> installed_root();  // <data>/sandbox_distro/rootfs with etc/os-release
// The first process's script (owner fixes of an installed root, folders, readiness report).
std::string init_script(IdMode mode, bool installed);

// The id mode for a host user: root → range; a user with a subordinate range of at least 65535 ids
// and newuidmap/newgidmap → subordinate; else single.
IdMode choose_id_mode(uid_t euid, bool have_subordinate);
// The first id of `name`'s (or `uid`'s) entry in an /etc/subuid text with at least `count` ids.
std::optional<std::uint32_t> subordinate_start(std::string_view file_text, std::string_view name, uid_t uid,
                                               std::uint32_t count);

// passwd and group with root, velk and nobody: missing entries appended, everything else kept.
std::string ensure_passwd(std::string_view existing);
std::string ensure_group(std::string_view existing);

// One host entry of the root folder or of /etc, as the layout needs it.
struct HostEntry {
  std::string name;
  bool is_symlink = false;
  std::string target;  // for a symlink
  bool is_dir = false;
};
// Where bubblewrap finds the sandbox's own folders.
struct SandboxFolders {
  std::string etc, var, usr_local, root, home;
};
// The bubblewrap mount arguments of the host layout, given the host's top-level entries (bin, lib,
// ...) and the /etc entries to share.
std::vector<std::string> host_layout_args(const std::vector<HostEntry>& top, const std::vector<HostEntry>& etc,
                                          const SandboxFolders& folders);
// The names of /etc shared read-only with the sandbox (never passwd, shadow or other secrets).
bool shared_etc_name(std::string_view name);

// The argv that runs inside the instance: the user's environment, then `argv`.
std::vector<std::string> inside_argv(std::string_view user, IdMode mode, const std::vector<std::string>& argv,
                                     Confinement confinement = Confinement::command);

}  // namespace velk::runtime::linux_sandbox
