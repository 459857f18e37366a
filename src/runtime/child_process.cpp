/*
 * Starts a host program with posix_spawnp and waits for its end. spawn creates the requested
 * pipes, then queues file actions that the child carries out in order: standard streams,
 * handed-down descriptors, closing the rest, changing directory. The parent keeps the opposite
 * pipe ends in the returned ChildProcess. That struct has no destructor, so its owner has to call
 * close_all and reap the pid with wait_child.
 */
#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace velk::runtime {
namespace {

// Resetting to -1 makes a second close harmless; otherwise it could hit an unrelated descriptor
// that has since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void ChildProcess::close_all() {
  close_fd(in);
  close_fd(out);
  close_fd(err);
}

std::expected<ChildProcess, std::string> spawn(const util::Command& command, const SpawnOptions& options) {
  auto failed = [&](int e) {
    return std::unexpected(fmt::format("Failed to spawn {}: {}", command.program, std::strerror(e)));
  };
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {pin, pout, perr}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec keeps these ends out of other programs started meanwhile; the dup2 copies made
  // in the child do not carry the flag.
  if ((options.pipe_stdin && ::pipe2(pin, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && ::pipe2(pout, O_CLOEXEC) != 0) ||
      (options.pipe_stderr && ::pipe2(perr, O_CLOEXEC) != 0)) {
    // Saved first, because the closes may overwrite errno.
    int e = errno;
    close_pipes();
    return failed(e);
  }

  std::vector<std::string> env = util::build_environment(command, !options.clear_env);
  std::vector<char*> envp;
  // envp and argv only point into env, program and args, so these must stay unchanged until
  // posix_spawnp returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = command.program;
  std::vector<std::string> args = command.args;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, pin[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, pout[1], 1);
  } else if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&actions, perr[1], 2);
  } else if (options.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Handed-down descriptors go to spare numbers above all of them first, so that one's target
  // never overwrites another's source; dup2 onto the target then clears close-on-exec. The spares
  // are closed with the rest.
  int highest = 2;
  for (const auto& [ours, theirs] : options.pass_fds) highest = std::max({highest, ours, theirs});
  for (std::size_t i = 0; i < options.pass_fds.size(); ++i) {
    // For the pairs (5, 7) and (7, 5) highest is 7: the sources go to 8 and 9, then 8 to 7 and 9
    // to 5. first_closed becomes 8, which removes both spares.
    posix_spawn_file_actions_adddup2(&actions, options.pass_fds[i].first, highest + 1 + static_cast<int>(i));
  }
  int first_closed = 3;
  for (std::size_t i = 0; i < options.pass_fds.size(); ++i) {
    const int theirs = options.pass_fds[i].second;
    posix_spawn_file_actions_adddup2(&actions, highest + 1 + static_cast<int>(i), theirs);
    first_closed = std::max(first_closed, theirs + 1);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 gives the child a group numbered like its pid, so the whole group can be signalled.
  // Blocked and ignored signals would otherwise be inherited through exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  ChildProcess child;
  int rc = ::posix_spawnp(&child.pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    close_pipes();
    return failed(rc);
  }
  // While the parent held the write ends, reading the program's output would never reach end of
  // file.
  close_fd(pin[0]);
  close_fd(pout[1]);
  close_fd(perr[1]);
  child.in = pin[1];
  child.out = pout[0];
  child.err = perr[0];
  return child;
}

bool wait_child(pid_t pid, int limit_ms, int* status) {
  // waitpid would take -1 as any child and 0 as the caller's own group; status is left untouched
  // here.
  if (pid <= 0) return true;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, limit_ms < 0 ? 0 : WNOHANG);
    // ECHILD means there is nothing left to reap, which counts as ended with status 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    // Must precede the time check: with a negative limit the deadline has already passed, and an
    // interrupted wait would return false.
    if (r < 0 && errno == EINTR) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    // A pidfd becomes readable when the process ends, so poll wakes at once and the next round
    // reaps it; without one the loop checks every 5 ms.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace velk::runtime
