// The runners of task containers (runtime/container.hpp): one "runner --container <id>" per
// container with its own pipe pair, started on the container's first script; ended with END,
// released with FREE. This module binds runtime's container hooks to them.
#include <signal.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/runner_channel.hpp"
#include "util/log.hpp"

namespace velk::sandbox_channel::detail {
namespace {

struct ContainerRunners {
  std::mutex mutex;  // over the map; held for a whole start
  std::map<std::string, std::shared_ptr<RunnerChannel>> runners;
  // Containers whose runner went away without being told to: what it held may still run.
  std::set<std::string> lost;
};
ContainerRunners& containers() {
  static auto* c = new ContainerRunners();  // outlives every thread that may still use it
  return *c;
}

// The live runner of the container, started when missing.
std::expected<std::shared_ptr<RunnerChannel>, std::string> container_runner(const runtime::Container& box) {
  if (box.closed()) return std::unexpected(std::string(kStopped));
  ContainerRunners& c = containers();
  std::lock_guard lock(c.mutex);
  auto it = c.runners.find(box.id());
  if (it != c.runners.end() && it->second->shared->alive.load()) return it->second;
  if (box.closed()) return std::unexpected(std::string(kStopped));
  auto started = start_channel(box.id(), box.git_settings());
  if (!started && started.error().find(kUnguarded) != std::string::npos) {
    // The projects' git settings are not (or no longer) kept read-only in this sandbox: the guard
    // puts them in place, and only then does the task's runner start.
    if (auto kept = keep_git_settings(); !kept) return std::unexpected("the projects' git settings cannot be kept read-only: " + kept.error());
    started = start_channel(box.id(), box.git_settings());
  }
  if (!started) {
    util::logf("SANDBOX", "Container {} startet nicht: {}", box.id(), started.error());
    return std::unexpected(started.error());
  }
  if (runtime::active_kind() == runtime::Kind::wsl) (*started)->sandbox_init = runtime::linux_sandbox::status().init_pid;
  c.runners[box.id()] = *started;
  return *started;
}

// END to the container's runner: it kills everything below it and answers "ended <n> left <m>".
runtime::ContainerEnd end_runner(const std::string& id) {
  std::shared_ptr<RunnerChannel> runner;
  {
    ContainerRunners& c = containers();
    std::lock_guard lock(c.mutex);
    if (c.lost.erase(id)) {
      // Nobody held its orphans: what got away cannot be checked here.
      return runtime::ContainerEnd{0, 1};
    }
    auto it = c.runners.find(id);
    if (it == c.runners.end()) return {};
    runner = it->second;
    runner->let_go.store(true);
  }
  const std::uint64_t id_number = next_request_id();
  auto waiting = std::make_shared<OneShot>();
  {
    std::lock_guard lock(runner->shared->pending_mutex);
    runner->shared->pending.emplace(id_number, waiting);
  }
  const std::string request = fmt::format("END {}\n", id_number);
  std::optional<Result> answer;
  if (runner->shared->alive.load() && write_request(*runner, request) == request.size()) {
    std::unique_lock lock(waiting->mutex);
    // The runner's own rounds take at most its limit (5 s); the rest is a loaded machine's slack.
    waiting->ready.wait_for(lock, options().end_limit, [&] { return waiting->value.has_value() || waiting->closed; });
    answer = waiting->value;
  }
  {
    std::lock_guard lock(runner->shared->pending_mutex);
    runner->shared->pending.erase(id_number);
  }
  unsigned long long ended = 0, left = 0;
  if (!answer || !*answer || std::sscanf((*answer)->stdout_text.c_str(), "ended %llu left %llu", &ended, &left) != 2) {
    util::logf("SANDBOX", "Container {}: keine Antwort auf das Ende", id);
    // Not answered: the runner is killed, and what it held is reported as not checked.
    ::kill(-runner->pid, SIGKILL);
    return runtime::ContainerEnd{0, 1};
  }
  return runtime::ContainerEnd{ended, left};
}

void release_runner(const std::string& id) {
  std::shared_ptr<RunnerChannel> runner;
  {
    ContainerRunners& c = containers();
    std::lock_guard lock(c.mutex);
    auto it = c.runners.find(id);
    if (it == c.runners.end()) {
      // A runner that never started leaves nothing, but a cgroup may still stand empty.
      if (!c.lost.contains(id)) runtime::linux_sandbox::release_container_cgroup(id);
      return;
    }
    runner = it->second;
    runner->let_go.store(true);
  }
  (void)write_request(*runner, "FREE\n");
}

std::vector<std::string> runner_ids() {
  ContainerRunners& c = containers();
  std::lock_guard lock(c.mutex);
  std::vector<std::string> out(c.lost.begin(), c.lost.end());
  for (const auto& [id, runner] : c.runners) out.push_back(id);
  return out;
}

}  // namespace

void container_runner_ended(const std::string& id, const std::shared_ptr<Shared>& shared) {
  // A runner that went with its whole sandbox (a restart, the program's exit) took everything
  // along: only one that ended inside a sandbox still running may have left orphans behind.
  const auto now = runtime::linux_sandbox::status();
  bool told = false;
  {
    ContainerRunners& c = containers();
    std::lock_guard lock(c.mutex);
    auto it = c.runners.find(id);
    if (it == c.runners.end() || it->second->shared != shared) return;
    const bool sandbox_gone = it->second->sandbox_init > 0 && (!now.running || now.init_pid != it->second->sandbox_init);
    told = it->second->let_go.load() || sandbox_gone;
    if (!told) c.lost.insert(id);
    c.runners.erase(it);
  }
  if (told) {
    runtime::linux_sandbox::release_container_cgroup(id);
  } else {
    util::logf("SANDBOX", "Container {}: Läufer unerwartet beendet", id);
  }
}

Result run_contained(const runtime::Container& box, std::string_view user, const std::string& script,
                     std::chrono::milliseconds limit, const Variables& variables, runtime::Confinement confinement) {
  auto runner = container_runner(box);
  if (!runner) {
    if (runner.error() == kStopped) return std::unexpected(std::string(kStopped));
    return std::unexpected("the task's container does not run: " + runner.error());
  }
  auto answered = ask(**runner, user, script, limit, variables, confinement);
  if (!answered) return std::unexpected(std::string(kClosed));
  if (*answered && is_user_missing(user, **answered) && runner_refused_user(user, **answered)) {
    create_user(user);
    answered = ask(**runner, user, script, limit, variables, confinement);
    if (!answered) return std::unexpected(std::string(kClosed));
  }
  return std::move(*answered);
}

namespace {
// Binds runtime's container hooks to this channel's runners.
const bool g_container_hooks_installed = [] {
  runtime::ContainerHooks hooks;
  hooks.end = [](const std::string& id) { return end_runner(id); };
  hooks.release = [](const std::string& id) { release_runner(id); };
  hooks.leftovers = [] { return runner_ids(); };
  hooks.ready = [](const runtime::Container& box) -> std::expected<void, std::string> {
    auto runner = container_runner(box);
    if (!runner) return std::unexpected(runner.error());
    return {};
  };
  runtime::set_container_hooks(std::move(hooks));
  return true;
}();
}  // namespace

}  // namespace velk::sandbox_channel::detail
