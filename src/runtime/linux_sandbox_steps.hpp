#pragma once
// What the steps of the Linux sandbox share, for its own files only (linux_sandbox*.cpp); everyone
// else uses linux_sandbox.hpp. The steps and their files:
//   linux_sandbox.cpp             the state below and the public calls that tie the steps together
//   linux_sandbox_namespaces.cpp  id modes, the user namespace and its id map
//   linux_sandbox_mounts.cpp      the sandbox's own folders and files and the bubblewrap layout
//   linux_sandbox_holder.cpp      starting and stopping the instance that holds the namespaces
//   linux_sandbox_network.cpp     the guard's rules and the user-mode way out
//   linux_sandbox_limits.cpp      the resource limits of the instance's cgroup
//   linux_sandbox_enter.cpp       commands entered into the running instance
//   linux_sandbox_root.cpp        the installed root file system and commands as a namespace's root
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/limits.hpp"
#include "runtime/linux_sandbox.hpp"
#include "util/process.hpp"

namespace velk::runtime::linux_sandbox {

inline constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr const char* kHostname = "velk-sandbox";

struct Instance {
  pid_t bwrap_pid = -1;   // our child (the setpriv/bwrap process)
  pid_t init_pid = -1;    // the sandbox's PID 1
  pid_t slirp_pid = -1;
  int slirp_exit_fd = -1;  // closing it ends slirp4netns
  IdMode mode = IdMode::range;
  std::uint32_t base = 0;  // host id of inside 0 in range mode
  std::string root_kind;
  std::string network_note;
  std::string guard = "none";
  std::string guard_note;
  Cgroup cgroup;
};

extern std::mutex g_mutex;  // over g_options and g_instance; held for a whole start or stop
extern Options g_options;
extern std::optional<Instance> g_instance;
extern std::function<std::string()> g_guard;       // under g_mutex
extern std::function<ResourceLimits()> g_limits;   // under g_mutex; none: the defaults
extern int g_cgroup_serial;                        // under g_mutex
extern bool g_closed;                              // the program is on its way out

std::filesystem::path data_folder();

// --- namespaces ---
// The id mode that the options or VELK_SANDBOX_IDMAP force, else `by_user`.
IdMode chosen_id_mode(IdMode by_user);
// The host id of inside 0 in the range mode: root's /etc/subuid entry, else kRangeBase.
std::uint32_t range_base();
// The subordinate start for this user, when the user may use one (newuidmap and newgidmap exist).
std::optional<std::uint32_t> own_subordinate(uid_t uid, std::uint32_t count);
// A user namespace with the full map, held by the returned descriptor. Its owner is host id
// `owner`; the maps are written by this process (root) or by newuidmap/newgidmap.
std::expected<int, std::string> make_user_namespace(const Instance& inst, std::uint32_t sub_start);
// The command that starts the instance, run as the sandbox's host id in range mode.
util::Command as_sandbox_owner(const Instance& inst, std::string program, std::vector<std::string> args);

// --- mounts ---
// The host-layout folders and generated files.
std::expected<void, std::string> prepare_state(const Instance& inst);
// The confine program and its filters, where the sandbox sees them as kConfineFolder. The folder
// and files belong to this program's user: in the range mode that id is not mapped inside, so not
// even the sandbox's root can change what confines velk.
std::expected<void, std::string> install_confinement(const Instance& inst,
                                                     const std::optional<std::filesystem::path>& root);
// The entries of `folder` whose names are `wanted`, sorted by name.
std::vector<HostEntry> list_entries(const std::filesystem::path& folder,
                                    const std::function<bool(std::string_view)>& wanted);
// The host's /etc links (os-release, localtime) as links of the same target in the sandbox's /etc.
void mirror_etc_links(const std::vector<HostEntry>& etc, const std::filesystem::path& folder, const Instance& inst);
// The script of the range mode's private mount namespace: each sandbox folder bound below a tmpfs
// at its first argument, then the command after "--".
extern const char* const kReachScript;
// Where that tmpfs goes: the first host folder of a few candidates.
std::optional<std::string> reach_point();

// --- holder ---
// Runs work on the one thread that starts the sandbox's host programs. That thread lives until the
// process ends; its objects are never destroyed, so exit does not pull them from under it.
struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::function<void()>> jobs;
};
Keeper& keeper();
template <class F>
auto on_keeper(F work) -> decltype(work()) {
  using R = decltype(work());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto future = task->get_future();
  {
    Keeper& k = keeper();
    std::lock_guard lock(k.mutex);
    k.jobs.emplace_back([task] { (*task)(); });
  }
  keeper().wake.notify_one();
  return future.get();
}
// Reads from `fd` until `done` says the text is complete, end of stream, or the limit.
std::string read_until(int fd, std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& done);
// Under g_mutex: starts the instance unless one runs; stops it and every process in it.
std::expected<void, std::string> start_locked();
void stop_locked();

// --- network ---
// The way out: the guard's rules first, then the user-mode network.
void open_network_locked(Instance& inst);
void stop_slirp_locked(Instance& inst);

// --- limits ---
ResourceLimits current_limits();

}  // namespace velk::runtime::linux_sandbox
