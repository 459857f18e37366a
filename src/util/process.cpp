// The runner starts each program as the leader of a process group of its own, so that a time-out
// can end the program together with everything it started (a shell's background jobs, a tool's
// helpers); killing only the direct child would leave those running and holding the pipes open.
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/output_decode.hpp"

extern char** environ;

namespace velk::util {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = p[0];
  write_end.fd = p[1];
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The started program. Until it is reaped its pid stays taken, so its process group id cannot
// be handed to another process: the group is always killed before the leader is reaped.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  int status = 0;

  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      reap();
    }
    if (pidfd >= 0) ::close(pidfd);
  }

  // True when the program has ended (it stays a zombie until reap()).
  bool ended() const {
    siginfo_t info{};
    for (;;) {
      int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0) return info.si_pid == pid;
      if (errno != EINTR) return true;  // nothing left to wait for
    }
  }

  // Waits up to `limit` for the program to end.
  void wait_ended(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (!ended()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return;
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
      } else {
        ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 10)));
      }
    }
  }

  // Collects the ended program's status; the error number when that fails (0 on success).
  int reap() {
    int err = 0;
    while (!reaped) {
      if (::waitpid(pid, &status, 0) == pid) {
        reaped = true;
      } else if (errno != EINTR) {
        err = errno;
        reaped = true;
      }
    }
    return err;
  }

  void kill_group(std::chrono::milliseconds grace) {
    ::kill(-pid, SIGTERM);
    wait_ended(grace);
    // Members that ignored SIGTERM, or that the leader left behind, end here.
    ::kill(-pid, SIGKILL);
    reap();
  }
};


// Reads what `fd` has now; closes it at end of stream or on a read error.
void drain(Fd& fd, std::string& into) {
  char buf[65536];
  while (fd.open()) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      fd.reset();
    }
  }
}

CommandOutput timed_out_result(std::chrono::milliseconds limit) {
  CommandOutput out;
  out.stderr_text = timed_out_sentence(limit);
  out.code = kTimeoutExitCode;
  out.timed_out = true;
  return out;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  if (!sigismember(&old_, SIGPIPE)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
}

std::vector<std::string> build_environment(const Command& command, bool inherit) {
  std::set<std::string> replaced;
  for (const auto& [name, value] : command.env) replaced.insert(name);
  std::vector<std::string> env;
  for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!replaced.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

std::string timed_out_sentence(std::chrono::milliseconds limit) {
  return fmt::format("Command timed out after {}s and was killed.",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::expected<CommandOutput, std::string> run_with_timeout(Command command,
                                                           std::optional<std::string> input,
                                                           std::chrono::milliseconds limit,
                                                           std::stop_token stop, RunLimits limits) {
  const std::string name = lossy_utf8(command.program);
  if (stop.stop_requested()) return std::unexpected(std::string("cancelled"));
  auto spawn_error = [&](int err) {
    return std::unexpected(fmt::format("Failed to spawn {}: {}", name, std::strerror(err)));
  };

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((input && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    return spawn_error(errno);
  }

  std::vector<std::string> env = build_environment(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (auto& a : command.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  // Descriptors opened elsewhere without close-on-exec (sockets of the local server, store files)
  // are not the program's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);  // the program leads a new group
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  SigpipeBlock sigpipe_block;  // before the start: the child's mask is set explicitly above
  Child child;
  int rc = ::posix_spawnp(&child.pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.pid = -1;
    return spawn_error(rc);
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));

  set_nonblocking(out_r.fd);
  set_nonblocking(err_r.fd);
  std::string pending = input ? std::move(*input) : std::string();
  std::size_t written = 0;
  if (in_w.open()) {
    set_nonblocking(in_w.fd);
    if (pending.empty()) in_w.reset();
  }

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [&wake] {
    if (wake.open()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake.fd, &one, sizeof one);
    }
  });

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (limit.count() < 0) limit = std::chrono::milliseconds(0);
  if (limit < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)) {
    deadline = start + limit;  // a limit too large to add means no deadline
  }

  // Writes what the pipe takes now; a failure is logged and ends the input.
  auto feed_input = [&] {
    while (in_w.open() && written < pending.size()) {
      ssize_t n = ::write(in_w.fd, pending.data() + written, pending.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        log("SANDBOX", fmt::format("stdin: {}", std::strerror(n < 0 ? errno : EIO)));
        in_w.reset();
      }
    }
    if (in_w.open() && written == pending.size()) in_w.reset();  // end of input
  };

  std::string out_bytes, err_bytes;
  bool ended = false;
  for (;;) {
    if (!ended) ended = child.ended();
    if (ended) {
      drain(out_r, out_bytes);
      drain(err_r, err_bytes);
      if (!out_r.open() && !err_r.open()) break;
    }
    if (stop.stop_requested()) {
      child.kill_group(limits.kill_grace);
      return std::unexpected(std::string("cancelled"));
    }
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      child.kill_group(limits.kill_grace);
      return timed_out_result(limit);
    }

    std::vector<pollfd> fds;
    auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) fds.push_back(pollfd{fd.fd, events, 0});
    };
    watch(out_r, POLLIN);
    watch(err_r, POLLIN);
    watch(in_w, POLLOUT);
    watch(wake, POLLIN);
    if (child.pidfd >= 0 && !ended) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
    long long wait_ms = -1;
    if (deadline) {
      wait_ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    }
    if (child.pidfd < 0 && !ended && (wait_ms < 0 || wait_ms > 10)) wait_ms = 10;  // no pidfd: look again soon
    if (wait_ms > 1'000'000) wait_ms = 1'000'000;
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) {
      int err = errno;
      child.kill_group(limits.kill_grace);
      return std::unexpected(fmt::format("{} execution failed: {}", name, std::strerror(err)));
    }
    drain(out_r, out_bytes);
    drain(err_r, err_bytes);
    feed_input();
  }
  // Input the program never took: the writer fails like it would on its own (the reader is gone).
  feed_input();

  if (int err = child.reap(); err != 0) {
    return std::unexpected(fmt::format("{} execution failed: {}", name, std::strerror(err)));
  }
  const int status = child.status;
  CommandOutput result;
  result.stdout_text = decode_output(out_bytes);
  result.stderr_text = decode_output(err_bytes);
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.code = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace velk::util
