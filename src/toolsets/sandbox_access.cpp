#include "toolsets/sandbox_access.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/runtime.hpp"
#include "sandbox/detect.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/process.hpp"

extern char** environ;

namespace velk::toolsets {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeptOutput = 65536;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The environment of the host command: ours with the command's own entries added or replaced.
std::vector<std::string> environment(const util::Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : command.env)
      if (entry.starts_with(name + "=")) replaced = true;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

std::expected<SandboxOutput, std::string> run_streaming(std::string_view user, std::string_view script,
                                                        std::chrono::seconds limit,
                                                        const std::function<void(std::string_view line)>& on_line) {
  runtime::ensure_running();
  util::Command command = runtime::sandbox_command_with_timeout(user, std::chrono::milliseconds(limit));
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return std::unexpected(fmt::format("Failed to start the sandbox shell: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Only the three pipes reach the sandbox's shell: no connection or server socket of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = {command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = environment(command);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(fmt::format("Failed to start the sandbox shell: {}", std::strerror(rc)));
  }

  const auto start = Clock::now();
  const auto deadline = start + limit;
  // The script goes in on standard input; the shell reads it while it runs, so it is written
  // within the same loop that reads the output.
  std::string input(script);
  std::size_t written = 0;
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string pending, kept, errors;
  bool out_open = true, err_open = true, in_open = true, timed_out = false;
  char buf[8192];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_at = -1, err_at = -1, in_at = -1;
    if (out_open) out_at = n, fds[n++] = {out[0], POLLIN, 0};
    if (err_open) err_at = n, fds[n++] = {err[0], POLLIN, 0};
    if (in_open) in_at = n, fds[n++] = {in[1], POLLOUT, 0};
    if (::poll(fds, nfds_t(n), int(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
    if (in_at >= 0 && (fds[in_at].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += std::size_t(w);
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written >= input.size()) {
        ::close(in[1]);
        in_open = false;
      }
    }
    if (out_at >= 0 && (fds[out_at].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r <= 0) {
        out_open = false;
      } else {
        pending.append(buf, std::size_t(r));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (on_line) on_line(line);
          if (kept.size() < kKeptOutput) kept += line + "\n";
        }
      }
    }
    if (err_at >= 0 && (fds[err_at].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(err[0], buf, sizeof buf);
      if (r <= 0) err_open = false;
      else errors.append(buf, std::size_t(r));
    }
  }
  if (!pending.empty()) {
    if (on_line) on_line(pending);
    if (kept.size() < kKeptOutput) kept += pending;
  }
  if (in_open) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return SandboxOutput{kept, util::timed_out_sentence(std::chrono::milliseconds(limit)), elapsed_ms(start), 124};
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return std::unexpected(fmt::format("sandbox shell failed: {}", std::strerror(errno)));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return SandboxOutput{kept, errors, elapsed_ms(start), code};
}

SandboxAccess sandbox_access(const sandbox::SandboxHandle& handle) {
  SandboxAccess a;
  a.cached_ready = [handle] {
    auto progress = handle.progress();
    return progress.distro_check && progress.distro_check->ready();
  };
  a.probe_ready = [handle] { return sandbox::is_ready(handle); };
  a.run = [](std::string_view user, std::string_view script,
             std::chrono::seconds limit) -> std::expected<SandboxOutput, std::string> {
    const auto start = Clock::now();
    auto out = sandbox_channel::run(user, script, std::chrono::milliseconds(limit));
    if (!out) return std::unexpected(out.error());
    return SandboxOutput{out->stdout_text, out->stderr_text, elapsed_ms(start), out->code};
  };
  a.run_streaming = &run_streaming;
  a.create_shortcut = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the live desktop is not available in this build"));
  };
  return a;
}

}  // namespace velk::toolsets
