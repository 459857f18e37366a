#pragma once
// Pipes of the long set-up programs: writing a whole text into one (retrying interrupted writes; a
// closed reader ends it), reading one line by line until its end or a deadline, and the end of such
// a program within what is left of that deadline.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/child_process.hpp"

namespace velk::provision {

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Hands every line of `fd` (without its "\n"; the last one also without) to `take` until the end of
// the stream; false when the deadline came first.
inline bool read_lines_until(int fd, std::chrono::steady_clock::time_point deadline,
                             const std::function<void(std::string)>& take) {
  std::string pending;
  char buf[8192];
  bool in_time = true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      in_time = false;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      take(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) take(pending);
  return in_time;
}

// Waits for the program until the deadline; one that outlives it (or `timed_out` already) loses its
// whole process group. Answers the wait status and sets `timed_out`.
inline int end_within(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  int status = 0;
  if (!timed_out) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (!runtime::wait_child(pid, static_cast<int>(std::max<long long>(left, 0)), &status)) timed_out = true;
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    runtime::wait_child(pid, 10'000, &status);
  }
  return status;
}

}  // namespace velk::provision
