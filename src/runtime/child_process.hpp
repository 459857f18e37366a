#pragma once
// Long-lived host programs of the sandbox (the bubblewrap instance, the user-mode network, the
// resident runner): started with pipes and chosen descriptors handed down, in a process group of
// their own. util::run_with_timeout covers the programs that run to their end.
#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "util/process.hpp"

namespace velk::runtime {

struct SpawnOptions {
  bool pipe_stdin = false;   // else /dev/null
  bool pipe_stdout = false;  // else stdout_fd, else /dev/null
  int stdout_fd = -1;        // a descriptor of ours that the program writes its output to
  bool pipe_stderr = false;  // else stderr_fd, else /dev/null
  int stderr_fd = -1;        // a descriptor of ours that the program writes its errors to
  // Descriptors of this process that the program gets: (ours, its number). Its numbers are 3 and up.
  std::vector<std::pair<int, int>> pass_fds;
  // The environment replaces the inherited one instead of adding to it.
  bool clear_env = false;
};

// A started program. The pipe ends belong to the owner; close_all() closes them.
struct ChildProcess {
  pid_t pid = -1;
  int in = -1;   // its standard input (write end)
  int out = -1;  // its standard output (read end)
  int err = -1;  // its standard error (read end)
  void close_all();
};

// Starts `command` (program looked up in PATH) with the options. Errors read
// "Failed to spawn <program>: <reason>".
std::expected<ChildProcess, std::string> spawn(const util::Command& command, const SpawnOptions& options);

// Waits for the program to end, at most `limit_ms` (negative: no limit). True when it ended and was
// reaped; `status` gets the wait status.
bool wait_child(pid_t pid, int limit_ms, int* status = nullptr);

}  // namespace velk::runtime
