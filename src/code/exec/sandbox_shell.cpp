// The foreground shell: a host program that enters the sandbox and runs "/bin/sh -s" as velk,
// its output read line by line while it runs. Inside a turn the turn's container starts the shell
// (runtime::sandbox_command); one kill of the host program's group ends the shell's own process
// group inside (a non-interactive shell has no job control, so its commands stay in it), while
// background jobs, which leave the group on purpose through setsid, stay in the turn's container.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "code/exec/shell.hpp"
#include "runtime/child_process.hpp"
#include "runtime/container.hpp"
#include "runtime/runtime.hpp"
#include "util/output_decode.hpp"
#include "util/process.hpp"
#include "util/tasks.hpp"

namespace velk::code::exec {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCollectLimit = 65536;

void write_all(int fd, std::string_view data) {
  util::SigpipeBlock block;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_to_end(int fd) {
  std::string bytes;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

ShellRun run(std::string_view script, std::chrono::seconds limit,
             const std::function<void(std::string_view line)>& on_line, const std::atomic<bool>& stop) {
  ShellRun result;
  runtime::ensure_running();
  util::Command command =
      runtime::sandbox_command_with_timeout("velk", std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  runtime::SpawnOptions options;
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  auto child = runtime::spawn(command, options);
  if (!child) {
    result.code = 1;
    result.err = "Failed to start the sandbox shell: " + child.error();
    return result;
  }
  const auto deadline = Clock::now() + limit;
  std::string input(script);
  int in_fd = std::exchange(child->in, -1);
  std::jthread writer = util::start_thread("shell feed", [in_fd, input = std::move(input)] {
    write_all(in_fd, input);
    ::close(in_fd);
  });
  int err_fd = std::exchange(child->err, -1);
  std::string err_bytes;
  std::jthread err_reader = util::start_thread("shell errors", [err_fd, &err_bytes] {
    err_bytes = read_to_end(err_fd);
    ::close(err_fd);
  });

  std::string pending;
  auto deliver = [&](std::string_view raw) {
    std::string line = util::decode_output(raw);
    while (line.ends_with('\r')) line.pop_back();
    if (on_line) on_line(line);
    if (result.out.size() < kCollectLimit) {
      result.out += line;
      result.out += '\n';
    }
  };
  enum class End { eof, deadline, stopped } end = End::eof;
  char buf[8192];
  while (true) {
    if (stop.load()) {
      end = End::stopped;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      end = End::deadline;
      break;
    }
    auto wait = std::min<long long>(150, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    pollfd p{child->out, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(child->out, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      deliver(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }

  int status = 0;
  if (end == End::eof) {
    if (!pending.empty()) deliver(pending);
    // Output closed: the shell is ending. Its exit still counts against the deadline.
    while (true) {
      pid_t r = ::waitpid(child->pid, &status, WNOHANG);
      if (r == child->pid) break;
      if (r < 0 && errno != EINTR) {
        result.code = 1;
        result.err = std::string("sandbox shell failed: ") + std::strerror(errno);
        kill_group(child->pid);
        break;
      }
      if (stop.load()) {
        end = End::stopped;
        break;
      }
      if (Clock::now() >= deadline) {
        end = End::deadline;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (end == End::stopped) {
    // A stopped turn ends its container whole (the stop does so too, sharing one end): what the
    // shell ran then ends, and is counted, in the same place as all else the turn started.
    if (auto box = runtime::current_container()) box->end();
  }
  if (end != End::eof) {
    kill_group(child->pid);
    runtime::wait_child(child->pid, 5000);
  }
  ::close(child->out);
  child->out = -1;
  writer.join();
  err_reader.join();

  if (end == End::stopped) {
    result.stopped = true;
    return result;
  }
  if (end == End::deadline) {
    result.code = util::kTimeoutExitCode;
    result.timed_out = true;
    result.out.clear();
    result.err = util::timed_out_sentence(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return result;
  }
  if (!result.err.empty()) return result;  // waiting failed
  result.err = util::decode_output(err_bytes);
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.code = 128 + WTERMSIG(status);
  } else {
    result.code = 1;
  }
  // The stop may end the turn's container before this loop sees the stop itself: the shell's
  // output then closes on a killed command, or on the runner's refusal of a start that came after
  // the end began (125), which is the stop's doing, not the command's failure.
  if (stop.load() && result.code != 0) {
    result.stopped = true;
    result.code = 0;
  }
  return result;
}

}  // namespace

ShellRunner sandbox_shell_runner() { return run; }

}  // namespace velk::code::exec
