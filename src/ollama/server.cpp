/*
 * Gets a local model server answering and ends it again if it was started from here. ensure_ready
 * first asks the configured address, then looks for the program, installs it if absent and hands
 * over to start_server, which spawns it and polls until it answers. The handle is kept in the
 * shared state under server_lock, where stop_started_server and started_server_pid find it. A
 * detached reaper thread per process records its exit, and signals are sent only under the same
 * lock, before that record is made.
 */
#include "ollama/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ollama/api.hpp"
#include "ollama/installer.hpp"
#include "ollama/setup.hpp"
#include "ollama/texts.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"

extern char** environ;

namespace velk::ollama {
namespace fs = std::filesystem;

namespace {

// A configured home wins over HOME. An empty HOME counts as none, as it would otherwise turn the
// install path into a relative one.
std::optional<fs::path> home_of(const Places& places) {
  if (places.home) return places.home;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

bool is_program_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreachable path into false instead of an
  // exception, so the search goes on to the next candidate.
  return fs::is_regular_file(path, ec);
}

}  // namespace

fs::path install_prefix(const Places& places) {
  if (places.prefix) return *places.prefix;
  auto home = home_of(places);
  // Without any home the prefix is "./.local", relative to the current folder.
  return (home ? *home : fs::path(".")) / ".local";
}

std::optional<fs::path> find_exe(const Places& places) {
  std::vector<fs::path> candidates;
  // A configured prefix replaces the home folder here, so the search looks where install_prefix
  // points.
  if (places.prefix) {
    candidates.push_back(*places.prefix / "bin" / "ollama");
  } else if (auto home = home_of(places)) {
    candidates.push_back(*home / ".local" / "bin" / "ollama");
  }
  std::string path_list;
  // A configured list replaces PATH even when it is empty.
  if (places.path_list) {
    path_list = *places.path_list;
  } else if (const char* env = std::getenv("PATH")) {
    path_list = env;
  }
  std::size_t start = 0;
  // The <= lets the last entry through the same path: for "/a:/b" the starts are 0 and 3, then 6
  // exceeds the length 5 and ends the loop.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string entry = path_list.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') candidates.push_back(fs::path(entry) / "ollama");
    start = end + 1;
  }
  for (const auto& dir : places.system_dirs) candidates.push_back(dir / "ollama");
  for (const auto& candidate : candidates) {
    if (is_program_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string host_value(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest = rest.substr(at + 3);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return std::string(rest);
}

// ---- the process we started ------------------------------------------------------------------

struct ServerProcess::State {
  std::mutex lock;
  std::condition_variable changed;
  // Changes once, from false to true, under the lock. The reaper holds its own reference to this
  // state, so it may outlast the ServerProcess.
  bool exited = false;
};

std::expected<std::shared_ptr<ServerProcess>, std::string> ServerProcess::spawn(const fs::path& program,
                                                                                const std::string& host) {
  // An inherited OLLAMA_HOST is dropped before ours is added, so the child sees one value only.
  // The 12 is the length of "OLLAMA_HOST=".
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "OLLAMA_HOST=", 12) != 0) env.emplace_back(*e);
  }
  env.push_back("OLLAMA_HOST=" + host);
  std::vector<char*> envp;
  // Pointers are taken only once env is complete; a later push_back could move the strings and
  // leave them dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::string serve = "serve";
  char* argv[] = {program_text.data(), serve.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The server outlives this program: none of our sockets or files may stay open in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: our terminal's signals do not reach it, and stopping it reaches its
  // helpers through the process group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A child inherits the signal mask of the spawning thread, and a blocked SIGTERM would never
  // reach the server, so it starts with nothing blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals stay ignored across exec; these three go back to their default action, among
  // them the SIGTERM that stop() relies on.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so rc is used and not errno. No reaper has been
  // started at this point.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

  auto state = std::make_shared<State>();
  util::start_service_thread("ollama reaper", [pid, state] {
    // Wait without collecting, mark the end under the lock, then collect: while `exited` is
    // false the id still belongs to our child (alive or a zombie), so a signal cannot hit a
    // stranger that got the id later.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(state->lock);
      state->exited = true;
      ::waitpid(pid, nullptr, 0);
    }
    state->changed.notify_all();
  }).detach();
  return std::shared_ptr<ServerProcess>(new ServerProcess(pid, std::move(state)));
}

// Sends no signal: dropping the last handle leaves the server running, and the reaper still
// collects it.
ServerProcess::~ServerProcess() = default;

bool ServerProcess::running() const {
  std::lock_guard lock(state_->lock);
  return !state_->exited;
}

bool ServerProcess::stop(std::chrono::milliseconds grace) {
  // Held while signalling, so the reaper cannot collect the process between the check and the
  // kill. The new session makes the pid the group id too, which is why -pid_ reaches the helpers.
  std::unique_lock lock(state_->lock);
  if (state_->exited) return true;
  ::kill(-pid_, SIGTERM);
  // Waiting releases the lock, which the reaper needs to set exited; it is held again on return,
  // so the SIGKILL below is covered by the same rule.
  if (state_->changed.wait_for(lock, grace, [this] { return state_->exited; })) return true;
  if (!state_->exited) ::kill(-pid_, SIGKILL);
  // The whole call takes about grace plus five seconds at most; false means the exit has still not
  // been recorded.
  return state_->changed.wait_for(lock, std::chrono::seconds(5), [this] { return state_->exited; });
}

// ---- start, stop, readiness --------------------------------------------------------------------

std::expected<void, std::string> start_server(const LocalModels& local) {
  const Options options = local.options();
  const Timing& t = options.timing;
  const std::string base = local.base_url();
  // Any server that answers is enough, whoever started it, so calling this again does not spawn a
  // second one.
  if (version(base, t.ready_version)) return {};
  auto program = find_exe(options.places);
  if (!program) return std::unexpected(text("ollama_not_installed"));
  set_phase(local, "start", text("starting_ollama"));
  auto process = ServerProcess::spawn(*program, host_value(base));
  if (!process) return std::unexpected(textf("ollama_start_failed", {process.error()}));
  util::logf("LOCAL", "Ollama gestartet (pid {}, {})", (*process)->pid(), program->string());
  {
    // Stored before polling, so the server can be stopped while this waits, and also after a
    // timeout, which does not end the process.
    std::lock_guard lock(local.shared->server_lock);
    local.shared->started = *process;
  }
  for (int attempt = 0; attempt < t.start_attempts; ++attempt) {
    std::this_thread::sleep_for(t.start_pause);
    if (version(base, t.start_check)) return {};
    // A server that has already ended will not answer later; another one might, so look once more.
    if (!(*process)->running()) {
      // For example, another server may have taken the port, which makes ours exit while the
      // address does answer.
      if (version(base, t.start_check)) return {};
      break;
    }
  }
  return std::unexpected(textf("ollama_no_answer", {base}));
}

std::optional<pid_t> started_server_pid(const LocalModels& local) {
  // server_lock is taken first and the process's own lock inside running(); the reaper takes only
  // the latter, so the two cannot deadlock.
  std::lock_guard lock(local.shared->server_lock);
  if (!local.shared->started || !local.shared->started->running()) return std::nullopt;
  return local.shared->started->pid();
}

bool stop_started_server(const LocalModels& local) {
  std::shared_ptr<ServerProcess> process;
  {
    // Only the pointer is copied under the lock: stop() can block for seconds, and the copy keeps
    // the object alive meanwhile.
    std::lock_guard lock(local.shared->server_lock);
    process = local.shared->started;
  }
  if (!process || !process->running()) return false;
  bool ended = process->stop(local.options().timing.stop_grace);
  util::logf("LOCAL", "Von VELK gestartetes Ollama (pid {}) {}", process->pid(), ended ? "beendet" : "reagiert nicht");
  return ended;
}

std::expected<void, std::string> ensure_ready(const LocalModels& local) {
  const Options options = local.options();
  if (version(local.base_url(), options.timing.ready_version)) return {};
  if (find_exe(options.places)) return start_server(local);
  if (auto installed = download_installer(local); !installed) return installed;
  // A cancellation noticed here leaves the program installed but not started.
  if (auto go_on = check_cancelled(local); !go_on) return go_on;
  return start_server(local);
}

}  // namespace velk::ollama
