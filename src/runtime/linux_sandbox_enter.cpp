// Commands entered into the running instance as one of its users.
#include "runtime/linux_sandbox_steps.hpp"
#include "runtime/task_cgroups.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;

std::expected<util::Command, std::string> enter_command(std::string_view user, const std::vector<std::string>& argv,
                                                        Confinement confinement, std::string_view container) {
  std::lock_guard lock(g_mutex);
  if (auto started = start_locked(); !started) return std::unexpected(started.error());
  const Instance& inst = *g_instance;
  std::vector<std::string> args = {"-t", std::to_string(inst.init_pid), "--user", "--mount", "--pid", "--net",
                                   "--ipc", "--uts", "--root", "--wd", "--"};
  for (auto& a : inside_argv(user, inst.mode, argv, confinement)) args.push_back(std::move(a));
  std::vector<fs::path> also;
  if (auto procs = join_container_cgroup(inst.cgroup, container, g_options.task_cgroups)) also.push_back(*procs);
  util::Command command = bounded(inst.cgroup, as_sandbox_owner(inst, "nsenter", std::move(args)), also);
  command.cwd = "/";
  return command;
}

std::vector<std::string> inside_argv(std::string_view user, IdMode mode, const std::vector<std::string>& argv,
                                     Confinement confinement) {
  std::vector<std::string> a;
  const std::string u(user);
  if (user == "root") {
    // Root of the sandbox keeps every other power inside, but not the one over the network
    // namespace (the guard's rules there bind it too), nor tracing, which would lend it that power
    // through another process.
    a = {"/usr/bin/setpriv", "--bounding-set", "-net_admin,-sys_ptrace", "--inh-caps", "-net_admin,-sys_ptrace", "--",
         "/usr/bin/env", "-i", std::string("PATH=") + kPath, "HOME=/root", "USER=root", "LOGNAME=root",
         "SHELL=/bin/bash", "LANG=C.UTF-8", "TERM=xterm-256color", "PWD=/"};
  } else {
    if (mode == IdMode::single) {
      a = {"/usr/bin/unshare", "--user", "--map-user=" + u, "--map-group=" + u, "--", "/usr/bin/setpriv",
           "--no-new-privs", "--reset-env"};
    } else {
      a = {"/usr/bin/setpriv", "--reuid=" + u, "--regid=" + u, "--init-groups", "--no-new-privs", "--reset-env"};
    }
    // No new privileges always, and the filter through the confine program; when it cannot be
    // applied the command does not run.
    a.insert(a.end(), {"/usr/bin/env", std::string("PATH=") + kPath, "LANG=C.UTF-8", "TERM=xterm-256color", "PWD=/",
                       kConfineProgram, std::string(confinement_name(confinement)), "--"});
  }
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

}  // namespace velk::runtime::linux_sandbox
