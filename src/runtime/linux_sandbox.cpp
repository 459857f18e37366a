// The state the sandbox's steps share (linux_sandbox_steps.hpp) and the public calls that tie them
// together.
#include "runtime/linux_sandbox.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/linux_sandbox_steps.hpp"
#include "runtime/task_cgroups.hpp"
#include "util/paths.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;

// Keeps the process's one sandbox instance and its settings behind a single mutex. ensure_started,
// is_running, stop and status take it, and the first and third hand over to start_locked and
// stop_locked, which expect it held. The mutex is not recursive, so code running under it must not
// call these four.
std::mutex g_mutex;
Options g_options;
std::optional<Instance> g_instance;
std::function<std::string()> g_guard;
std::function<ResourceLimits()> g_limits;
int g_cgroup_serial = 0;
bool g_closed = false;

// Takes no lock, because start_locked gets here through state_dir with g_mutex already held.
fs::path data_folder() { return g_options.data_dir.empty() ? util::data_dir() : g_options.data_dir; }

void configure(Options options) {
  std::lock_guard lock(g_mutex);
  set_container_end_limit(options.container_end_limit);
  g_options = std::move(options);
}

std::expected<void, std::string> ensure_started() {
  std::lock_guard lock(g_mutex);
  return start_locked();
}

bool is_running() {
  std::lock_guard lock(g_mutex);
  if (!g_instance) return false;
  int st = 0;
  // waitpid gives 0 while bwrap runs. Once it has ended, this call reaps it and later ones get -1,
  // which also counts as not running.
  return ::waitpid(g_instance->bwrap_pid, &st, WNOHANG) == 0 && ::kill(g_instance->init_pid, 0) == 0;
}

void stop(bool for_good) {
  std::lock_guard lock(g_mutex);
  // Set under the same lock as the stop, so a start waiting for the mutex is refused afterwards.
  if (for_good) g_closed = true;
  stop_locked();
}

Status status() {
  std::lock_guard lock(g_mutex);
  Status s;
  if (!g_instance) return s;
  int st = 0;
  s.running = ::waitpid(g_instance->bwrap_pid, &st, WNOHANG) == 0 && ::kill(g_instance->init_pid, 0) == 0;
  s.init_pid = g_instance->init_pid;
  s.mode = g_instance->mode;
  s.network = g_instance->slirp_pid > 0 && g_instance->network_note.empty();
  s.root_kind = g_instance->root_kind;
  s.network_note = g_instance->network_note;
  s.guard = g_instance->guard;
  s.guard_note = g_instance->guard_note;
  s.limits = g_instance->cgroup.kind;
  s.limits_note = g_instance->cgroup.note;
  s.bounds = g_instance->cgroup.limits;
  s.cgroup_procs = g_instance->cgroup.procs();
  return s;
}

bool program_found(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((std::string(dir) + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    // With "/usr/bin:/bin" the first pass tries /usr/bin and leaves "/bin"; the second finds no
    // colon and is the last.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

fs::path state_dir() { return data_folder() / "sandbox"; }

fs::path host_home() { return state_dir() / "home" / "velk"; }

}  // namespace velk::runtime::linux_sandbox
