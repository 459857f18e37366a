#include "code/program_sandbox/program_sandbox.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/child_process.hpp"
#include "runtime/container.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox/host_view.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"

namespace velk::code {
namespace {

// The host process of a sandbox program: reaped by a thread of its own, so that a kill after the
// program ended never reaches a process group that got its number again.
struct HostChild {
  pid_t pid = -1;
  std::mutex mutex;
  bool reaped = false;
  void kill_group() {
    std::lock_guard lock(mutex);
    if (!reaped) ::kill(-pid, SIGKILL);
  }
};

class ProgramSandbox final : public Sandbox {
 public:
  explicit ProgramSandbox(sandbox::SandboxHandle handle) : handle_(std::move(handle)) {}

  ShellOutput run(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv& env) override {
    // The values travel beside the script to the runner, which puts them into the script's
    // environment: they never stand in a script's text.
    sandbox::SandboxOutput out = sandbox::run_command(handle_, script, timeout_secs, env);
    return ShellOutput{std::move(out.stdout), std::move(out.stderr), out.ms, out.code};
  }

  std::expected<void, std::string> write_file(std::string_view path, std::string_view content) override {
    auto written = sandbox::write_file(handle_, path, content);
    if (!written) return std::unexpected(written.error());
    return {};
  }

  std::expected<std::string, FileReadError> read_file(std::string_view path, std::uint64_t cap) override {
    auto bytes = sandbox::read_file(handle_, path, cap);
    if (bytes) return std::move(*bytes);
    using Kind = sandbox::ReadError::Kind;
    const Kind kind = bytes.error().kind;
    return std::unexpected(FileReadError{kind == Kind::missing     ? FileReadError::Kind::missing
                                         : kind == Kind::too_large ? FileReadError::Kind::too_large
                                                                   : FileReadError::Kind::other,
                                         std::move(bytes.error().text)});
  }

  std::expected<std::unique_ptr<SandboxProcess>, std::string> spawn(const std::vector<std::string>& argv) override {
    // Programs spawned here belong to the session (its MCP servers, the user's terminals), not to
    // the turn that happens to start them: no turn's end takes them along.
    runtime::ContainerScope outside(nullptr);
    runtime::ensure_running();
    runtime::SpawnOptions options;
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    auto child = runtime::spawn(runtime::sandbox_command("velk", argv), options);
    if (!child) return std::unexpected(child.error());
    auto host = std::make_shared<HostChild>();
    host->pid = child->pid;
    util::start_service_thread("program reaper", [host] {
      // Wait without reaping, mark it under the lock, then reap: the pid cannot be reused (and
      // a kill reach a stranger's group) before `reaped` is set.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(host->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(host->mutex);
        host->reaped = true;
      }
      int status = 0;
      while (::waitpid(host->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return std::make_unique<SandboxProcess>(child->in, child->out, child->err, [host] { host->kill_group(); });
  }

  ShellOutput run_git_writable(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv& env) override {
    sandbox::SandboxOutput out = sandbox::run_command_git_writable(handle_, script, timeout_secs, env);
    return ShellOutput{std::move(out.stdout), std::move(out.stderr), out.ms, out.code};
  }

  ShellOutput run_as_task(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv& env) override {
    auto box = runtime::Container::make("window");
    ShellOutput out;
    {
      runtime::ContainerScope inside(box);
      out = run(script, timeout_secs, env);
    }
    // What the call's programs left running ends with it.
    const runtime::ContainerEnd end = box->end();
    if (end.survivors > 0) util::logf("CODE", "git-Aufruf des Fensters: {} Prozesse überlebten das Ende", end.survivors);
    return out;
  }

  std::expected<void, std::string> keep_git_settings(std::string_view project, bool changed) override {
    return sandbox_channel::keep_git_settings({std::string(project)}, changed);
  }

  std::string desktop_prefix() override { return sandbox::desktop_seam().env_prefix(); }

  std::optional<FileStamp> file_stamp(std::string_view path) override {
    auto seen = sandbox::host_stamp(path);
    if (!seen) return std::nullopt;
    return FileStamp{seen->exists, seen->dev, seen->ino, seen->size, seen->mtime_ns};
  }

  std::optional<HostFolder> host_folder() override {
    auto home = sandbox::host_home_folder();
    if (!home) return std::nullopt;
    return HostFolder{std::string(sandbox::kHome), std::move(*home)};
  }

 private:
  sandbox::SandboxHandle handle_;
};

}  // namespace

std::shared_ptr<Sandbox> program_sandbox(sandbox::SandboxHandle handle) {
  return std::make_shared<ProgramSandbox>(std::move(handle));
}

}  // namespace velk::code
