#include "platform/spawn.hpp"
#include "util/service_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

extern char** environ;

namespace velk::platform {
namespace {

// The program's file for a name, as execvp would find it: a name with a slash as it is, else the
// first executable file of that name on PATH.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The keeper: the first child of a waited helper, leader of the process group the helper and
// everything it starts share. When the helper ends it hands the helper's wait status to the program
// on descriptor 3 and ends the whole group; when the program (the thread that waits) goes first,
// it ends the group as well, so no helper and nothing a helper started outlives the program. Only
// calls that are safe between fork and exec in a program with threads.
[[noreturn]] void run_keeper(pid_t program, int null_fd, int status_fd, const char* file, char* const* argv) {
  ::setpgid(0, 0);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != program) ::kill(0, SIGKILL);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  ::dup2(status_fd, 3);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  // The helper holds none of the program's descriptors: connections, servers and store files.
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  const pid_t helper = ::fork();
  if (helper == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(file, argv, environ);
    ::_exit(127);
  }
  if (helper < 0) ::_exit(127);
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&all, &info) < 0) continue;
    if (info.si_signo == SIGCHLD) {
      int status = 0;
      if (::waitpid(helper, &status, WNOHANG) != helper) continue;
      (void)!::write(3, &status, sizeof status);
    }
    // The helper ended, or the program did (or asks the keeper to end): the group goes.
    ::kill(0, SIGKILL);
  }
}

}  // namespace

std::expected<int, std::string> run_helper(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds wait) {
  if (argv.empty() || argv[0].empty()) return std::unexpected("not_found");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  if (wait.count() <= 0) {
    // Started for the user (a browser, a file manager, the system's settings): what it opens is
    // the user's and stays when the program ends.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The helper outlives nothing of ours: connections, servers and store files stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with default signal handling and no blocked signals, whatever the entry set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc == ENOENT ? std::string("not_found") : std::string(std::strerror(rc)));
    util::start_service_thread("reaper", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return 0;
  }

  // A helper the program waits for (xdg-mime) is the program's: it and whatever it starts end
  // when it is done, when it takes too long, and when the program ends.
  const auto file = find_program(argv[0]);
  if (!file) return std::unexpected("not_found");
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(null_fd);
    return std::unexpected(std::string(std::strerror(err)));
  }
  const pid_t program = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper == 0) run_keeper(program, null_fd, status_pipe[1], file->c_str(), args.data());
  const int err = errno;
  ::close(null_fd);
  ::close(status_pipe[1]);
  if (keeper < 0) {
    ::close(status_pipe[0]);
    return std::unexpected(std::string(std::strerror(err)));
  }
  // Its group from the start, whichever of the two runs first.
  ::setpgid(keeper, keeper);

  // The status arrives when the helper ends; the pipe closes without one when the keeper ends
  // otherwise.
  int status = 0;
  bool reported = false;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{status_pipe[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(status_pipe[0], &status, sizeof status);
    if (n < 0 && errno == EINTR) continue;
    reported = n == static_cast<ssize_t>(sizeof status);
    break;
  }
  ::close(status_pipe[0]);
  ::kill(-keeper, SIGKILL);
  int keeper_status = 0;
  while (::waitpid(keeper, &keeper_status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::unexpected("timed_out");
  if (!reported) return std::unexpected("killed by a signal");
  if (WIFEXITED(status)) {
    // A program that could not be started reports exit code 127.
    return WEXITSTATUS(status);
  }
  return std::unexpected("killed by a signal");
}

}  // namespace velk::platform
