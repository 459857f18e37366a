// The sandbox's network: the guard's rules in its namespace, then the user-mode way out through
// slirp4netns.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/child_process.hpp"
#include "runtime/linux_sandbox_steps.hpp"
#include "util/log.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The host program that runs /bin/sh -s as root of the instance's network namespace, with the
// host's mount namespace (the host's iptables) and CAP_NET_ADMIN there. It enters the sandbox's
// user namespace too: the kernel takes owner rules only from a writer in the namespace's own.
util::Command network_shell(const Instance& inst) {
  util::Command c;
  c.program = "nsenter";
  c.args = {"-t", std::to_string(inst.init_pid), "--user", "--net", "--", "/bin/sh", "-s"};
  c.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}};
  c.cwd = "/";
  return c;
}

std::expected<util::CommandOutput, std::string> run_network_script(const Instance& inst, const std::string& script,
                                                                   std::chrono::milliseconds limit) {
  return util::run_with_timeout(network_shell(inst), script, limit);
}

// Starts slirp4netns for a running instance.
void start_slirp_locked(Instance& inst) {
  const fs::path log_path = state_dir() / "instance.log";
  int exit_pipe[2], ready_pipe[2];
  if (::pipe2(exit_pipe, O_CLOEXEC) != 0) {
    inst.network_note = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
    inst.network_note = std::string("pipe: ") + std::strerror(errno);
    ::close(exit_pipe[0]);
    ::close(exit_pipe[1]);
    return;
  }
  SpawnOptions net_options;
  net_options.pass_fds = {{exit_pipe[0], 3}, {ready_pipe[1], 4}};
  int net_log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  net_options.stderr_fd = net_log;
  // slirp4netns opens /dev/net/tun, which is often for root only: in range mode it runs as
  // root, confined by its own sandbox (a bare mount namespace, no capabilities after the
  // set-up) and seccomp filter, as it does for every other user.
  util::Command net{"slirp4netns",
                    {"--configure", "--mtu=65520", "--disable-host-loopback", "--enable-sandbox", "--enable-seccomp",
                     "--exit-fd=3", "--ready-fd=4", fmt::format("--userns-path=/proc/{}/ns/user", inst.init_pid),
                     "--netns-type=path", fmt::format("/proc/{}/ns/net", inst.init_pid), "tap0"},
                    {},
                    {}};
  auto started = on_keeper([&] { return spawn(net, net_options); });
  if (net_log >= 0) ::close(net_log);
  ::close(exit_pipe[0]);
  ::close(ready_pipe[1]);
  if (started) {
    inst.slirp_pid = started->pid;
    inst.slirp_exit_fd = exit_pipe[1];
    std::string ready =
        read_until(ready_pipe[0], g_options.network_limit, [](const std::string& t) { return !t.empty(); });
    inst.network_note = ready.empty() ? "slirp4netns did not come up" : "";
  } else {
    ::close(exit_pipe[1]);
    inst.network_note = started.error();
  }
  ::close(ready_pipe[0]);
}

}  // namespace

void stop_slirp_locked(Instance& inst) {
  close_fd(inst.slirp_exit_fd);
  if (inst.slirp_pid > 0 && !wait_child(inst.slirp_pid, 2000)) {
    ::kill(inst.slirp_pid, SIGKILL);
    wait_child(inst.slirp_pid, 2000);
  }
  inst.slirp_pid = -1;
}

void open_network_locked(Instance& inst) {
  if (!program_found("slirp4netns")) {
    inst.network_note = "slirp4netns is not installed";
    return;
  }
  if (!g_guard) {
    inst.guard = "none";
    inst.network_note = "no network guard";
    return;
  }
  auto out = run_network_script(inst, g_guard(), 30s);
  if (!out || out->code != 0 || out->stdout_text.find("GUARD_OK") == std::string::npos) {
    inst.guard = "failed";
    std::string why = !out ? out.error() : out->stdout_text + out->stderr_text;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    inst.guard_note = why.empty() ? fmt::format("exit code {}", out ? out->code : -1) : why;
    inst.network_note = "network guard not applied: " + inst.guard_note;
    return;
  }
  inst.guard = "applied";
  inst.guard_note.clear();
  start_slirp_locked(inst);
}

void set_network_guard(std::function<std::string()> script) {
  std::lock_guard lock(g_mutex);
  g_guard = std::move(script);
}

std::expected<util::CommandOutput, std::string> run_in_network(const std::string& script,
                                                               std::chrono::milliseconds limit) {
  Instance inst;
  {
    std::lock_guard lock(g_mutex);
    if (!g_instance) return std::unexpected(std::string("the sandbox is not running"));
    inst = *g_instance;
  }
  return run_network_script(inst, script, limit);
}

std::expected<void, std::string> set_guard_result(bool applied, std::string note) {
  std::lock_guard lock(g_mutex);
  if (!g_instance) return {};
  Instance& inst = *g_instance;
  inst.guard = applied ? "applied" : "failed";
  inst.guard_note = applied ? std::string() : std::move(note);
  if (!applied) {
    if (inst.slirp_pid > 0) util::log("SANDBOX", "Netzregeln nicht in Kraft – Netz der Sandbox aus");
    stop_slirp_locked(inst);
    inst.network_note = "network guard not applied: " + inst.guard_note;
    return {};
  }
  if (inst.slirp_pid > 0 || !g_options.network) return {};
  if (!program_found("slirp4netns")) {
    inst.network_note = "slirp4netns is not installed";
    return std::unexpected(inst.network_note);
  }
  start_slirp_locked(inst);
  if (!inst.network_note.empty()) return std::unexpected(inst.network_note);
  util::log("SANDBOX", "Netzregeln in Kraft – Netz der Sandbox an");
  return {};
}

}  // namespace velk::runtime::linux_sandbox
