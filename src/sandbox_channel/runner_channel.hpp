#pragma once
// Inside the command channel: a runner's pipe pair and the waits for its answers, shared by the
// main runner (channel.cpp) and the runners of task containers (containers.cpp). Not for other
// modules.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/container.hpp"
#include "sandbox_channel/channel.hpp"

namespace velk::sandbox_channel::detail {

using Result = std::expected<CommandOutput, std::string>;

inline constexpr const char* kClosed = "the sandbox's command line closed";
inline constexpr const char* kStopped = "the task was stopped";

// One caller's wait for its answer.
struct OneShot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result> value;
  bool closed = false;
  void send(Result r) {
    {
      std::lock_guard lock(mutex);
      if (value || closed) return;
      value = std::move(r);
    }
    ready.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

// What the callers and the reader thread share.
struct Shared {
  std::mutex pending_mutex;
  std::map<std::uint64_t, std::shared_ptr<OneShot>> pending;
  std::atomic<bool> alive{true};
};

struct RunnerChannel {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex input_mutex;
  int input = -1;  // the runner's standard input
  pid_t pid = -1;
  std::string container;            // the task container this runner holds; empty for the main runner
  std::atomic<bool> let_go{false};  // told to end (END) or to leave once empty (FREE)
  pid_t sandbox_init = -1;          // the Linux sandbox instance it was started in (its first process)
  // Dropping the last reference closes the runner's input, which ends the runner; the reader
  // thread then sees the end of its output and reaps it.
  ~RunnerChannel() {
    if (input >= 0) ::close(input);
  }
};

Options options();
std::uint64_t next_request_id();

// Starts a runner: the main one, or the one of task container `container` ("runner --container").
// Run while the state of that channel is locked.
std::expected<std::shared_ptr<RunnerChannel>, std::string> start_channel(
    const std::string& container = {}, runtime::GitSettings git = runtime::GitSettings::read_only);
// A container runner's answer in place of its greeting where the guard that keeps the projects'
// git settings read-only is not in place (its first line, "VELK-UNGUARDED").
inline constexpr const char* kUnguarded = "VELK-UNGUARDED";
// Writes the whole request; answers how many bytes went out.
std::size_t write_request(RunnerChannel& channel, std::string_view request);
// One script through a runner's channel: its answer, a time-out answer, or the channel's failure;
// none when the request could not be written whole (then the script never started).
std::optional<Result> ask(RunnerChannel& channel, std::string_view user, const std::string& script,
                          std::chrono::milliseconds limit, const Variables& variables,
                          runtime::Confinement confinement);
void create_user(std::string_view user);
// The runner's own answer for a user without a password entry: no shell started.
bool runner_refused_user(std::string_view user, const CommandOutput& out);

// The task containers' runners (containers.cpp).
// A script in `box`: through its runner, started when missing; "the task was stopped" once closed.
Result run_contained(const runtime::Container& box, std::string_view user, const std::string& script,
                     std::chrono::milliseconds limit, const Variables& variables, runtime::Confinement confinement);
// Called by the reader thread once the runner of container `id` ended.
void container_runner_ended(const std::string& id, const std::shared_ptr<Shared>& shared);

}  // namespace velk::sandbox_channel::detail
