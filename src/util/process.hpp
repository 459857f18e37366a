#pragma once
// Starting outside programs and waiting for them within a time limit.
#include <signal.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace velk::util {

// A prepared, not yet started program run.
struct Command {
  std::string program;  // looked up in PATH when it holds no "/"
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
};

// The result of a finished run. The streams are named *_text because stdout and stderr are
// macros of the C library.
struct CommandOutput {
  std::string stdout_text;  // decoded with decode_output
  std::string stderr_text;
  int code = 0;             // exit code; 128 + signal number when a signal ended it; 124 after a time-out
  bool timed_out = false;
};

// The exit code of a run that ran out of time.
inline constexpr int kTimeoutExitCode = 124;

struct RunLimits {
  // Between SIGTERM and SIGKILL to the program's process group after the time limit.
  std::chrono::milliseconds kill_grace{200};
};

// Starts `command` in a process group of its own, feeds it `input` on standard input (the null
// device when none), captures both output streams and waits for it up to `limit`. When the limit
// passes, the whole process group (the program and everything it started) is killed and the result
// has code 124, empty output and the sentence "Command timed out after <N>s and was killed." in
// stderr_text. A stop request on `stop` kills the group the same way and fails with "cancelled".
// Errors: "Failed to spawn <program>: <reason>", "<program> execution failed: <reason>".
// Blocking: run it on the task pool when the caller must not wait.
std::expected<CommandOutput, std::string> run_with_timeout(Command command,
                                                           std::optional<std::string> input,
                                                           std::chrono::milliseconds limit,
                                                           std::stop_token stop = {},
                                                           RunLimits limits = {});

// SIGPIPE from writing to a program that stopped reading must not end this process: blocked on
// the calling thread for the object's life, and a pending one taken before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
};

// "NAME=value" entries for a program: this process's environment (unless `inherit` is false) with
// the command's own variables added or replacing.
std::vector<std::string> build_environment(const Command& command, bool inherit = true);

// "Command timed out after <N>s and was killed." with N the limit's whole seconds.
std::string timed_out_sentence(std::chrono::milliseconds limit);

}  // namespace velk::util
