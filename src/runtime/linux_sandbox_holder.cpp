// The instance is started from one long-lived thread of its own: bubblewrap's --die-with-parent
// ties the sandbox to the thread that started it, so a pool thread that ends must not be that one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/child_process.hpp"
#include "runtime/linux_sandbox_steps.hpp"
#include "runtime/read_text.hpp"
#include "runtime/task_cgroups.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;

// Starts and ends the sandbox instance. start_locked picks the id mode, prepares folders, cgroup
// and pipes, and has the keeper thread spawn bubblewrap; it then waits for the child PID on one
// pipe and for the "ready" of init_script on the other before it stores g_instance. stop_locked
// takes that instance down again. Both expect the caller to hold g_mutex. The keeper runs its
// queued jobs one after another on a detached thread whose loop has no exit, and its object is
// never freed, so the thread can use it until the process ends.
Keeper& keeper() {
  static Keeper* k = [] {
    auto* made = new Keeper();
    util::start_service_thread("sandbox keeper", [made] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(made->mutex);
          made->wake.wait(lock, [made] { return !made->jobs.empty(); });
          job = std::move(made->jobs.front());
          made->jobs.erase(made->jobs.begin());
        }
        // Runs after the lock is released, so other threads can queue jobs while this one works.
        job();
      }
    }).detach();
    return made;
  }();
  return *k;
}

// Returns whatever has arrived when `done` is satisfied, the time is up, the writer has closed or
// an error occurs. These cases look alike to the caller, which must check the text itself.
std::string read_until(int fd, std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& done) {
  std::string text;
  // One fixed deadline for the whole read, so neither interrupted calls nor data arriving in small
  // pieces extend it.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return text;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return text;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (done(text)) return text;
  }
}

std::expected<void, std::string> start_locked() {
  if (g_instance) {
    // An instance that ended on its own is reaped and replaced.
    int st = 0;
    if (::waitpid(g_instance->bwrap_pid, &st, WNOHANG) == 0 && ::kill(g_instance->init_pid, 0) == 0) return {};
    util::log("SANDBOX", "Sandbox-Instanz beendet – starte neu");
    stop_locked();
  }
  // Checked after the old instance is cleared away, so a dead one is still cleaned up during
  // shutdown.
  if (g_closed) return std::unexpected(std::string("the program is shutting down"));
  if (!program_found("bwrap")) return std::unexpected(std::string("bubblewrap (bwrap) is not installed"));

  Instance inst;
  const uid_t euid = ::geteuid();
  std::optional<std::uint32_t> sub;
  // One id less than kRangeCount, because inside id 0 is the user's own: 1 + 65535 = 65536.
  if (euid != 0) sub = own_subordinate(euid, kRangeCount - 1);
  inst.mode = chosen_id_mode(choose_id_mode(euid, sub.has_value()));
  // The mode may have been chosen by an option instead of the user's id; without a subordinate
  // range it falls back to the single mapping.
  if (inst.mode == IdMode::subordinate && !sub) inst.mode = IdMode::single;
  if (inst.mode == IdMode::range) {
    if (euid != 0) return std::unexpected(std::string("the range id mode needs root"));
    inst.base = range_base();
  }

  auto root = installed_root();
  inst.root_kind = root ? "installed" : "host";
  if (auto prepared = prepare_state(inst); !prepared) return std::unexpected(prepared.error());
  if (auto confined = install_confinement(inst, root); !confined) return std::unexpected(confined.error());
  // The serial gives every start its own name, so the third start of process 4711 uses
  // velk-sandbox-4711-3 and does not meet a cgroup left by the second.
  inst.cgroup = make_cgroup(current_limits(), fmt::format("velk-sandbox-{}-{}", ::getpid(), ++g_cgroup_serial));

  // Descriptors handed to bubblewrap: 3 the user namespace, 4 the info pipe, 5 the ready pipe.
  std::vector<int> owned;
  // Closes this process's copies only. The list is emptied as well, so a second call cannot close
  // a number that has been reused since.
  auto close_owned = [&owned] {
    for (int fd : owned) ::close(fd);
    owned.clear();
  };
  SpawnOptions spawn_options;
  spawn_options.clear_env = true;
  // bubblewrap's and the first process's messages go to a log beside the sandbox folders.
  const fs::path log_path = state_dir() / "instance.log";
  // Truncated at each start, so a failure quotes messages of this attempt and not of an earlier
  // one. If the log cannot be opened, the start goes on without it.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd >= 0) {
    owned.push_back(log_fd);
    spawn_options.stderr_fd = log_fd;
  }
  std::vector<std::string> args;
  // Here bubblewrap creates the user namespace itself and maps only the caller's id. The other
  // modes need a whole range of ids, so their namespace is made beforehand and passed in as
  // descriptor 3.
  if (inst.mode == IdMode::single) {
    args = {"--unshare-user", "--uid", "0", "--gid", "0"};
  } else {
    auto ns = make_user_namespace(inst, sub.value_or(0));
    if (!ns) {
      close_owned();
      return std::unexpected(ns.error());
    }
    owned.push_back(*ns);
    spawn_options.pass_fds.emplace_back(*ns, 3);
    args = {"--userns", "3", "--uid", "0", "--gid", "0"};
  }
  // Root inside holds its capabilities, valid only within the sandbox's own namespaces.
  for (const char* a : {"--cap-add", "ALL"}) args.emplace_back(a);
  int info[2], ready[2];
  if (::pipe2(info, O_CLOEXEC) != 0) {
    close_owned();
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(info[0]);
    ::close(info[1]);
    close_owned();
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  // Only the write ends go on the list. They must be closed here after the spawn, or a bubblewrap
  // that dies early would never show as end of file and read_until would wait out its full limit.
  // The read ends are closed by hand on each path.
  owned.push_back(info[1]);
  owned.push_back(ready[1]);
  spawn_options.pass_fds.emplace_back(info[1], 4);
  spawn_options.pass_fds.emplace_back(ready[1], 5);
  for (const char* a : {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try", "--unshare-net",
                        "--die-with-parent", "--hostname", kHostname, "--clearenv", "--setenv", "PATH", kPath}) {
    args.emplace_back(a);
  }

  // Where bubblewrap finds the sandbox's folders.
  const fs::path s = state_dir();
  std::vector<std::pair<std::string, fs::path>> folders = {
      {"etc", s / "etc"}, {"var", s / "var"}, {"usr-local", s / "usr-local"}, {"root", s / "root"}, {"home", s / "home"}};
  if (root) folders.emplace_back("rootfs", *root);
  std::optional<std::string> point;
  if (inst.mode == IdMode::range) {
    point = reach_point();
    if (!point) {
      close_owned();
      ::close(info[0]);
      ::close(ready[0]);
      return std::unexpected(std::string("no folder to mount the sandbox's folders on (/mnt)"));
    }
  }
  // Gives the path that bubblewrap is to use for a folder: "etc" becomes <point>/etc when there is
  // a mount point, otherwise the folder's own path. An unknown name gives an empty string.
  auto where = [&](const std::string& name) {
    for (const auto& [n, path] : folders) {
      if (n == name) return point ? *point + "/" + n : path.string();
    }
    return std::string();
  };
  if (root) {
    // bubblewrap mounts in the order of its arguments, so the root has to come before /home and
    // the mounts below, which lie on top of it.
    for (const std::string& a : {std::string("--bind"), where("rootfs"), std::string("/"), std::string("--bind"),
                                 where("home"), std::string("/home")}) {
      args.push_back(a);
    }
    for (const char* a : {"--perms", "1777", "--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/run",
                          "--chdir", "/"}) {
      args.emplace_back(a);
    }
  } else {
    auto top = list_entries("/", [](std::string_view n) {
      return n == "bin" || n == "sbin" || n == "lib" || n == "lib32" || n == "lib64" || n == "libx32";
    });
    auto etc = list_entries("/etc", [](std::string_view n) { return shared_etc_name(n); });
    mirror_etc_links(etc, s / "etc", inst);
    SandboxFolders f{where("etc"), where("var"), where("usr-local"), where("root"), where("home")};
    for (auto& a : host_layout_args(top, etc, f)) args.push_back(std::move(a));
  }
  for (const char* a : {"--info-fd", "4", "--", "/bin/sh", "-c"}) args.emplace_back(a);
  args.push_back(init_script(inst.mode, root.has_value()));

  util::Command command = as_sandbox_owner(inst, "bwrap", std::move(args));
  if (point) {
    // The private mount namespace keeps the script's mounts out of the host's view, and they
    // vanish with it. After -c the word "sh" becomes $0, so the script sees the mount point as $1,
    // then pairs of name and path up to "--", then the real command.
    std::vector<std::string> wrapped = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", kReachScript,
                                        "sh", *point};
    for (const auto& [n, path] : folders) {
      wrapped.push_back(n);
      wrapped.push_back(path.string());
    }
    wrapped.emplace_back("--");
    wrapped.push_back(command.program);
    for (auto& a : command.args) wrapped.push_back(std::move(a));
    command = util::Command{"unshare", std::move(wrapped), {}, {}};
  }
  // Set after the wrapping, which replaces the command with one that has an empty environment.
  command.env = {{"PATH", kPath}, {"LANG", "C.UTF-8"}};
  // Applied last, so that the limits cover the unshare wrapper as well as bubblewrap.
  command = bounded(inst.cgroup, std::move(command));
  // The job refers to local variables, which works because on_keeper returns only with the job's
  // result.
  auto child = on_keeper([&] { return spawn(command, spawn_options); });
  close_owned();
  if (!child) {
    ::close(info[0]);
    ::close(ready[0]);
    remove_cgroup(inst.cgroup);
    return std::unexpected(child.error());
  }
  inst.bwrap_pid = child->pid;

  const auto limit_text = fmt::format("the sandbox did not start within {} s",
                                      std::chrono::duration_cast<std::chrono::seconds>(g_options.start_limit).count());
  // The info is one flat JSON object, so the first closing brace marks its end. It only tells the
  // PID; that the folders are set up is known from the second pipe.
  std::string text = read_until(info[0], g_options.start_limit, [](const std::string& t) {
    return t.find('}') != std::string::npos;
  });
  ::close(info[0]);
  std::string ready_text = read_until(ready[0], g_options.start_limit, [](const std::string& t) {
    return t.find('\n') != std::string::npos;
  });
  ::close(ready[0]);
  // Waits for bubblewrap before it removes the cgroup, which cannot go while it has members, and
  // before it reads the log, which is then complete. The log's first line takes precedence over
  // `reason`, which is used only when the log is empty.
  auto fail = [&](std::string reason) -> std::expected<void, std::string> {
    ::kill(-inst.bwrap_pid, SIGKILL);
    wait_child(inst.bwrap_pid, 5000);
    child->close_all();
    remove_cgroup(inst.cgroup);
    std::string err = read_text(log_path);
    if (!err.empty()) {
      auto nl = err.find('\n');
      return std::unexpected("bwrap: " + err.substr(0, nl));
    }
    return std::unexpected(std::move(reason));
  };
  pid_t init_pid = -1;
  // Empty or cut-off text and a missing child-pid all throw, and all mean that the instance did
  // not come up.
  try {
    auto parsed = nlohmann::json::parse(text);
    init_pid = parsed.at("child-pid").get<pid_t>();
  } catch (...) {
    return fail(limit_text);
  }
  if (ready_text != "ready\n") return fail(limit_text);
  // The PID stays the sandbox's while its parent is our unreaped child: check that it is.
  if (read_text(fmt::format("/proc/{}/status", init_pid)).find(fmt::format("\nPPid:\t{}\n", inst.bwrap_pid)) ==
      std::string::npos) {
    return fail("the sandbox ended during its start");
  }
  inst.init_pid = init_pid;
  child->close_all();

  if (g_options.network) {
    // A network that does not open leaves a note and does not fail the start; the sandbox then
    // runs without outbound access.
    open_network_locked(inst);
  } else {
    inst.network_note = "switched off";
  }
  if (!inst.network_note.empty()) {
    util::logf("SANDBOX", "Sandbox ohne Netz nach außen: {}", inst.network_note);
  }
  util::logf("SANDBOX", "Sandbox gestartet (PID {}, Kennungen {}, Wurzel {}, Grenzen {})", init_pid,
             id_mode_name(inst.mode), inst.root_kind, inst.cgroup.kind);
  // Stored only once everything has succeeded, so a failed start leaves g_instance empty and
  // nobody enters a half-built sandbox.
  g_instance = std::move(inst);
  return {};
}

// Does nothing without an instance. The copy is taken first because the shared one is cleared
// before the processes are ended.
void stop_locked() {
  if (!g_instance) return;
  Instance inst = *g_instance;
  g_instance.reset();
  // The end of the PID namespace's first process ends every process in it.
  if (inst.init_pid > 0) ::kill(inst.init_pid, SIGKILL);
  // bubblewrap normally exits once the sandbox's first process is gone; if it does not do so in
  // time, it is killed with its process group and waited for again.
  if (!wait_child(inst.bwrap_pid, 5000)) {
    ::kill(-inst.bwrap_pid, SIGKILL);
    ::kill(inst.bwrap_pid, SIGKILL);
    wait_child(inst.bwrap_pid, 5000);
  }
  stop_slirp_locked(inst);
  // The PID namespace is gone, and with it every member of the containers' cgroups.
  drop_container_cgroups();
  remove_cgroup(inst.cgroup);
}

// Builds the shell text that sets the sandbox up from inside. "ready" must stay behind the folder
// and owner steps, because start_locked lets commands in as soon as it has read that line.
std::string init_script(IdMode mode, bool installed) {
  // Drops the namespace and info descriptors so that the long-running holder does not inherit
  // them; 5 is still needed for the report.
  std::string s = "exec 3>&- 4>&-\n";
  // Owners that the unpacking could not set (a rootless run) are set once, by the sandbox's root.
  if (installed) {
    s += "if [ -f /var/lib/velk/owners.sh ]; then sh /var/lib/velk/owners.sh 2>/dev/null; "
         "rm -f /var/lib/velk/owners.sh; fi\n";
  }
  s += "mkdir -p /home/velk /var/lib/velk /usr/local/lib/velk /etc/velk 2>/dev/null\n";
  // In the single mode only id 0 is mapped, so a chown to 31337 would fail. In the other modes it
  // runs only when the owner differs, so later starts change nothing.
  if (mode != IdMode::single) {
    s += fmt::format(
        "[ \"$(stat -c %u /home/velk)\" = {0} ] || chown {0}:{0} /home/velk\n"
        "mkdir -p /home/velk/workspace && {{ [ \"$(stat -c %u /home/velk/workspace)\" = {0} ] || "
        "chown {0}:{0} /home/velk/workspace; }}\n",
        kVelkUid);
  } else {
    s += "mkdir -p /home/velk/workspace\n";
  }
  // The holder keeps no capability and cannot be looked into (not dumpable), so no process of the
  // sandbox can borrow a power from it by tracing it.
  s += "echo ready >&5\nexec 5>&-\n";
  // Capabilities go last, since the chown steps above need them. $D is left unquoted below so that
  // the shell splits it into three options.
  s += "D='--bounding-set=-all --inh-caps=-all --no-new-privs'\n";
  // exec puts the holder in the shell's place, so no shell with its capabilities stays behind.
  s += fmt::format("exec setpriv $D -- {} hold\n", kConfineProgram);
  return s;
}

}  // namespace velk::runtime::linux_sandbox
