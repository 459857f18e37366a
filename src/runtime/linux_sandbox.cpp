// The instance is started from one long-lived thread of its own: bubblewrap's --die-with-parent
// ties the sandbox to the thread that started it, so a pool thread that ends must not be that one.
#include "runtime/linux_sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/child_process.hpp"
#include "runtime/rootfs.hpp"
#include "runtime/task_cgroups.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/service_thread.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kHostname = "velk-sandbox";

struct Instance {
  pid_t bwrap_pid = -1;   // our child (the setpriv/bwrap process)
  pid_t init_pid = -1;    // the sandbox's PID 1
  pid_t slirp_pid = -1;
  int slirp_exit_fd = -1;  // closing it ends slirp4netns
  IdMode mode = IdMode::range;
  std::uint32_t base = 0;  // host id of inside 0 in range mode
  std::string root_kind;
  std::string network_note;
  std::string guard = "none";
  std::string guard_note;
  Cgroup cgroup;
};

std::mutex g_mutex;  // over g_options and g_instance; held for a whole start or stop
Options g_options;
std::optional<Instance> g_instance;
std::function<std::string()> g_guard;  // under g_mutex
std::function<ResourceLimits()> g_limits;  // under g_mutex; none: the defaults
int g_cgroup_serial = 0;                 // under g_mutex
bool g_closed = false;  // the program is on its way out

fs::path data_folder() { return g_options.data_dir.empty() ? util::data_dir() : g_options.data_dir; }

// "" when the file cannot be read; a /proc file of a process that ended fails its read, and the
// stream would throw.
std::string read_text(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs work on the one thread that starts the sandbox's host programs. That thread lives until the
// process ends; its objects are never destroyed, so exit does not pull them from under it.
struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::function<void()>> jobs;
};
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
        job();
      }
    }).detach();
    return made;
  }();
  return *k;
}
template <class F>
auto on_keeper(F work) -> decltype(work()) {
  using R = decltype(work());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto future = task->get_future();
  {
    Keeper& k = keeper();
    std::lock_guard lock(k.mutex);
    k.jobs.emplace_back([task] { (*task)(); });
  }
  keeper().wake.notify_one();
  return future.get();
}

// Reads from `fd` until `done` says the text is complete, end of stream, or the limit.
std::string read_until(int fd, std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& done) {
  std::string text;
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

std::vector<HostEntry> list_entries(const fs::path& folder, const std::function<bool(std::string_view)>& wanted) {
  std::vector<HostEntry> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!wanted(name)) continue;
    HostEntry e{name, false, {}, false};
    std::error_code ec2;
    if (entry.is_symlink(ec2)) {
      e.is_symlink = true;
      e.target = fs::read_symlink(entry.path(), ec2).string();
      if (ec2) continue;
    } else {
      e.is_dir = entry.is_directory(ec2);
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const HostEntry& a, const HostEntry& b) { return a.name < b.name; });
  return out;
}

// Creates a folder when missing and, in range mode, gives it to the sandbox's root (or `owner`).
void make_folder(const fs::path& path, mode_t mode, const Instance& inst, std::uint32_t inside_owner = 0) {
  std::error_code ec;
  bool created = fs::create_directories(path, ec);
  if (created) ::chmod(path.c_str(), mode);
  if (inst.mode == IdMode::range) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != inst.base + inside_owner) {
      [[maybe_unused]] int r = ::lchown(path.c_str(), inst.base + inside_owner, inst.base + inside_owner);
    }
  }
}

std::expected<void, std::string> write_owned(const fs::path& path, std::string_view text, const Instance& inst,
                                             mode_t mode = 0644) {
  if (read_text(path) != text || !fs::exists(path)) {
    if (auto w = util::write_atomic(path, text); !w) return w;
  }
  ::chmod(path.c_str(), mode);
  if (inst.mode == IdMode::range) {
    [[maybe_unused]] int r = ::lchown(path.c_str(), inst.base, inst.base);
  }
  return {};
}

std::string ensure_entries(std::string_view existing, const std::vector<std::pair<std::string, std::string>>& needed);

// The host-layout folders and generated files.
std::expected<void, std::string> prepare_state(const Instance& inst) {
  const fs::path s = state_dir();
  std::error_code ec;
  fs::create_directories(s, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", s.string(), ec.message()));
  ::chmod(s.c_str(), 0755);
  make_folder(s / "home", 0755, inst);
  make_folder(s / "home" / "velk", 0755, inst);
  make_folder(s / "root", 0700, inst);
  make_folder(s / "etc", 0755, inst);
  make_folder(s / "etc" / "velk", 0755, inst);
  make_folder(s / "var", 0755, inst);
  make_folder(s / "var" / "lib", 0755, inst);
  make_folder(s / "var" / "lib" / "velk", 0755, inst);
  make_folder(s / "var" / "log", 0755, inst);
  make_folder(s / "var" / "tmp", 01777, inst);
  make_folder(s / "usr-local", 0755, inst);
  for (const char* sub : {"bin", "sbin", "lib", "share", "lib/velk"}) make_folder(s / "usr-local" / sub, 0755, inst);
  const fs::path etc = s / "etc";
  for (auto [name, text] : std::initializer_list<std::pair<const char*, std::string>>{
           {"passwd", ensure_passwd(read_text(etc / "passwd"))},
           {"group", ensure_group(read_text(etc / "group"))},
           {"hostname", std::string(kHostname) + "\n"},
           {"hosts", fmt::format("127.0.0.1\tlocalhost\n127.0.1.1\t{}\n::1\tlocalhost ip6-localhost ip6-loopback\n",
                                 kHostname)},
           {"resolv.conf", "nameserver 10.0.2.3\n"},
           // A sandbox on the host's system folders is a complete, current one.
           {"velk-release", "VELK_IMAGE_REVISION=2\nVELK_BASE=host\n"}}) {
    if (auto w = write_owned(etc / name, text, inst); !w) return w;
  }
  // useradd inside needs the shadow files; accounts without a password.
  for (auto [name, text] : std::initializer_list<std::pair<const char*, std::string>>{
           {"shadow", ensure_entries(read_text(etc / "shadow"), {{"root", "root:*:19000:0:99999:7:::"},
                                                                 {"velk", "velk:*:19000:0:99999:7:::"}})},
           {"gshadow", ensure_entries(read_text(etc / "gshadow"), {{"root", "root:*::"}, {"velk", "velk:*::"}})}}) {
    if (auto w = write_owned(etc / name, text, inst, 0600); !w) return w;
  }
  return {};
}

// The subordinate start for this user, when the user may use one (newuidmap and newgidmap exist).
std::optional<std::uint32_t> own_subordinate(uid_t uid, std::uint32_t count) {
  if (!program_found("newuidmap") || !program_found("newgidmap")) return std::nullopt;
  std::string name;
  if (passwd* pw = ::getpwuid(uid)) name = pw->pw_name;
  auto u = subordinate_start(read_text("/etc/subuid"), name, uid, count);
  auto g = subordinate_start(read_text("/etc/subgid"), name, uid, count);
  if (!u || !g || *u != *g) return std::nullopt;
  return u;
}

// A user namespace with the full map, held by the returned descriptor. Its owner is host id
// `owner`; the maps are written by this process (root) or by newuidmap/newgidmap.
std::expected<int, std::string> make_user_namespace(const Instance& inst, std::uint32_t sub_start) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(down, O_CLOEXEC) != 0) {
    ::close(up[0]);
    ::close(up[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  const bool as_range = inst.mode == IdMode::range;
  const std::uint32_t base = inst.base;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only raw system calls here: this is the child of a threaded process. The parent's ends of
    // the pipes are closed first, or the read below would never see the end.
    ::close(up[0]);
    ::close(down[1]);
    if (as_range) {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, base, base, base) != 0 ||
          ::syscall(SYS_setresuid, base, base, base) != 0) {
        ::_exit(2);
      }
    }
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(3);
    char one = '1';
    if (::write(up[1], &one, 1) != 1) ::_exit(4);
    char c;
    while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  auto finish = [&] {
    ::close(down[1]);
    ::close(up[0]);
    if (pid > 0) wait_child(pid, 2000);
  };
  if (pid < 0) {
    int e = errno;
    finish();
    return std::unexpected(std::string("fork: ") + std::strerror(e));
  }
  char c = 0;
  ssize_t n;
  do {
    n = ::read(up[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    finish();
    return std::unexpected(std::string("user namespaces are not available here"));
  }
  const std::string proc = fmt::format("/proc/{}/", pid);
  if (as_range) {
    const std::string map = fmt::format("0 {} {}\n", base, kRangeCount);
    for (const char* file : {"uid_map", "gid_map"}) {
      std::ofstream out(proc + file);
      out << map;
      out.flush();
      if (!out) {
        finish();
        return std::unexpected(fmt::format("cannot write {}", file));
      }
    }
  } else {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    for (auto [program, own] : {std::pair<const char*, unsigned>{"newuidmap", uid}, {"newgidmap", gid}}) {
      auto r = util::run_with_timeout(
          util::Command{program,
                        {std::to_string(pid), "0", std::to_string(own), "1", "1", std::to_string(sub_start),
                         std::to_string(kRangeCount - 1)},
                        {},
                        {}},
          std::nullopt, 10s);
      if (!r || r->code != 0) {
        finish();
        return std::unexpected(fmt::format("{} failed: {}", program, r ? r->stderr_text : r.error()));
      }
    }
  }
  int fd = ::open((proc + "ns/user").c_str(), O_RDONLY | O_CLOEXEC);
  int e = errno;
  finish();
  if (fd < 0) return std::unexpected(std::string("cannot open the user namespace: ") + std::strerror(e));
  return fd;
}

// The command that starts the instance, run as the sandbox's host id in range mode.
util::Command as_sandbox_owner(const Instance& inst, std::string program, std::vector<std::string> args) {
  if (inst.mode != IdMode::range) return util::Command{std::move(program), std::move(args), {}, {}};
  std::vector<std::string> all = {"--reuid", std::to_string(inst.base), "--regid", std::to_string(inst.base),
                                  "--clear-groups", "--", std::move(program)};
  for (auto& a : args) all.push_back(std::move(a));
  return util::Command{"setpriv", std::move(all), {}, {}};
}

// The host's /etc links (os-release, localtime) as links of the same target in the sandbox's /etc.
void mirror_etc_links(const std::vector<HostEntry>& etc, const fs::path& folder, const Instance& inst) {
  for (const auto& e : etc) {
    if (!e.is_symlink) continue;
    const fs::path link = folder / e.name;
    std::error_code ec;
    if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec).string() == e.target) continue;
    fs::remove_all(link, ec);
    fs::create_symlink(e.target, link, ec);
    if (!ec && inst.mode == IdMode::range) {
      [[maybe_unused]] int r = ::lchown(link.c_str(), inst.base, inst.base);
    }
  }
}

// The sandbox's host id cannot look into the folders of a user whose home is closed (root's is), so
// in range mode the start runs in a private mount namespace of its own where each sandbox folder is
// also bound below a small tmpfs that it can reach. Nothing changes in the host's mounts.
constexpr const char* kReachScript =
    "m=$1; shift\n"
    "mount -t tmpfs -o mode=0755,size=64k velk-sandbox \"$m\" || exit 125\n"
    "while [ \"$1\" != -- ]; do mkdir \"$m/$1\" && mount --bind -- \"$2\" \"$m/$1\" || exit 125; shift 2; done\n"
    "shift; exec \"$@\"\n";

std::optional<std::string> reach_point() {
  for (const char* candidate : {"/mnt", "/media", "/srv", "/opt"}) {
    struct stat st{};
    if (::lstat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(candidate);
  }
  return std::nullopt;
}

void stop_locked();

// The confine program and its filters, where the sandbox sees them as kConfineFolder. The folder
// and files belong to this program's user: in the range mode that id is not mapped inside, so not
// even the sandbox's root can change what confines velk.
std::expected<void, std::string> install_confinement(const Instance& inst, const std::optional<fs::path>& root) {
  (void)inst;
  const fs::path folder = (root ? *root / "usr" / "local" : state_dir() / "usr-local") / "lib" / "velk-confine";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  ::chmod(folder.c_str(), 0755);
  std::vector<std::pair<std::string, std::string>> files = {{"confine", std::string(confine_program_text())}};
  for (auto c : {Confinement::command, Confinement::desktop}) {
    auto program = seccomp_program(c);
    if (!program) return std::unexpected(program.error());
    files.emplace_back(fmt::format("{}.bpf", confinement_name(c)), std::move(*program));
  }
  for (const auto& [name, bytes] : files) {
    const fs::path file = folder / name;
    if (read_text(file) != bytes || !fs::exists(file)) {
      if (auto w = util::write_atomic(file, bytes); !w) return w;
    }
    ::chmod(file.c_str(), name == "confine" ? 0755 : 0644);
  }
  return {};
}

ResourceLimits current_limits() {
  if (g_options.limits) return *g_options.limits;
  return g_limits ? g_limits() : limits_for(0, 0);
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

void stop_slirp_locked(Instance& inst) {
  close_fd(inst.slirp_exit_fd);
  if (inst.slirp_pid > 0 && !wait_child(inst.slirp_pid, 2000)) {
    ::kill(inst.slirp_pid, SIGKILL);
    wait_child(inst.slirp_pid, 2000);
  }
  inst.slirp_pid = -1;
}

// The way out: the guard's rules first, then the user-mode network.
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

std::expected<void, std::string> start_locked() {
  if (g_instance) {
    // An instance that ended on its own is reaped and replaced.
    int st = 0;
    if (::waitpid(g_instance->bwrap_pid, &st, WNOHANG) == 0 && ::kill(g_instance->init_pid, 0) == 0) return {};
    util::log("SANDBOX", "Sandbox-Instanz beendet – starte neu");
    stop_locked();
  }
  if (g_closed) return std::unexpected(std::string("the program is shutting down"));
  if (!program_found("bwrap")) return std::unexpected(std::string("bubblewrap (bwrap) is not installed"));

  Instance inst;
  const uid_t euid = ::geteuid();
  std::optional<std::uint32_t> sub;
  if (euid != 0) sub = own_subordinate(euid, kRangeCount - 1);
  inst.mode = choose_id_mode(euid, sub.has_value());
  if (g_options.id_mode) {
    inst.mode = *g_options.id_mode;
  } else if (const char* forced = std::getenv("VELK_SANDBOX_IDMAP")) {
    if (std::string_view(forced) == "single") inst.mode = IdMode::single;
  }
  if (inst.mode == IdMode::subordinate && !sub) inst.mode = IdMode::single;
  if (inst.mode == IdMode::range) {
    if (euid != 0) return std::unexpected(std::string("the range id mode needs root"));
    inst.base = subordinate_start(read_text("/etc/subuid"), "root", 0, kRangeCount).value_or(kRangeBase);
  }

  auto root = installed_root();
  inst.root_kind = root ? "installed" : "host";
  if (auto prepared = prepare_state(inst); !prepared) return std::unexpected(prepared.error());
  if (auto confined = install_confinement(inst, root); !confined) return std::unexpected(confined.error());
  inst.cgroup = make_cgroup(current_limits(), fmt::format("velk-sandbox-{}-{}", ::getpid(), ++g_cgroup_serial));

  // Descriptors handed to bubblewrap: 3 the user namespace, 4 the info pipe, 5 the ready pipe.
  std::vector<int> owned;
  auto close_owned = [&owned] {
    for (int fd : owned) ::close(fd);
    owned.clear();
  };
  SpawnOptions spawn_options;
  spawn_options.clear_env = true;
  // bubblewrap's and the first process's messages go to a log beside the sandbox folders.
  const fs::path log_path = state_dir() / "instance.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd >= 0) {
    owned.push_back(log_fd);
    spawn_options.stderr_fd = log_fd;
  }
  std::vector<std::string> args;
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
  auto where = [&](const std::string& name) {
    for (const auto& [n, path] : folders) {
      if (n == name) return point ? *point + "/" + n : path.string();
    }
    return std::string();
  };
  if (root) {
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
  command.env = {{"PATH", kPath}, {"LANG", "C.UTF-8"}};
  command = bounded(inst.cgroup, std::move(command));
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
  std::string text = read_until(info[0], g_options.start_limit, [](const std::string& t) {
    return t.find('}') != std::string::npos;
  });
  ::close(info[0]);
  std::string ready_text = read_until(ready[0], g_options.start_limit, [](const std::string& t) {
    return t.find('\n') != std::string::npos;
  });
  ::close(ready[0]);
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
    open_network_locked(inst);
  } else {
    inst.network_note = "switched off";
  }
  if (!inst.network_note.empty()) {
    util::logf("SANDBOX", "Sandbox ohne Netz nach außen: {}", inst.network_note);
  }
  util::logf("SANDBOX", "Sandbox gestartet (PID {}, Kennungen {}, Wurzel {}, Grenzen {})", init_pid,
             id_mode_name(inst.mode), inst.root_kind, inst.cgroup.kind);
  g_instance = std::move(inst);
  return {};
}

void stop_locked() {
  if (!g_instance) return;
  Instance inst = *g_instance;
  g_instance.reset();
  // The end of the PID namespace's first process ends every process in it.
  if (inst.init_pid > 0) ::kill(inst.init_pid, SIGKILL);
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

}  // namespace

std::string_view id_mode_name(IdMode mode) {
  switch (mode) {
    case IdMode::range: return "range";
    case IdMode::subordinate: return "subordinate";
    case IdMode::single: return "single";
  }
  return "range";
}

void configure(Options options) {
  std::lock_guard lock(g_mutex);
  set_container_end_limit(options.container_end_limit);
  g_options = std::move(options);
}

std::expected<void, std::string> ensure_started() {
  std::lock_guard lock(g_mutex);
  return start_locked();
}

bool is_running() {
  std::lock_guard lock(g_mutex);
  if (!g_instance) return false;
  int st = 0;
  return ::waitpid(g_instance->bwrap_pid, &st, WNOHANG) == 0 && ::kill(g_instance->init_pid, 0) == 0;
}

void stop(bool for_good) {
  std::lock_guard lock(g_mutex);
  if (for_good) g_closed = true;
  stop_locked();
}

Status status() {
  std::lock_guard lock(g_mutex);
  Status s;
  if (!g_instance) return s;
  int st = 0;
  s.running = ::waitpid(g_instance->bwrap_pid, &st, WNOHANG) == 0 && ::kill(g_instance->init_pid, 0) == 0;
  s.init_pid = g_instance->init_pid;
  s.mode = g_instance->mode;
  s.network = g_instance->slirp_pid > 0 && g_instance->network_note.empty();
  s.root_kind = g_instance->root_kind;
  s.network_note = g_instance->network_note;
  s.guard = g_instance->guard;
  s.guard_note = g_instance->guard_note;
  s.limits = g_instance->cgroup.kind;
  s.limits_note = g_instance->cgroup.note;
  s.bounds = g_instance->cgroup.limits;
  s.cgroup_procs = g_instance->cgroup.procs();
  return s;
}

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

void set_limits_source(std::function<ResourceLimits()> source) {
  std::lock_guard lock(g_mutex);
  g_limits = std::move(source);
}

std::expected<void, std::string> apply_limits() {
  std::lock_guard lock(g_mutex);
  if (!g_instance) return {};
  return update_cgroup(g_instance->cgroup, current_limits());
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

fs::path distro_dir() { return data_folder() / "sandbox_distro"; }

namespace {

// The host id that files must belong to so that they are the sandbox root's, when this process can
// give them away (root in range mode); none when this process's own files are the sandbox root's.
std::optional<std::uint32_t> root_owner_base() {
  if (::geteuid() != 0) return std::nullopt;
  IdMode mode = IdMode::range;
  if (g_options.id_mode) {
    mode = *g_options.id_mode;
  } else if (const char* forced = std::getenv("VELK_SANDBOX_IDMAP")) {
    if (std::string_view(forced) == "single") mode = IdMode::single;
  }
  if (mode != IdMode::range) return std::nullopt;
  return subordinate_start(read_text("/etc/subuid"), "root", 0, kRangeCount).value_or(kRangeBase);
}

std::expected<void, std::string> remove_tree_unlocked(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return {};
  const std::string first = fmt::format("cannot remove {}: {}", path.string(), ec.message());
  if (::geteuid() == 0) return std::unexpected(first);
  // Files of subordinate ids: removed from inside a user namespace with the sandbox's own map.
  auto sub = own_subordinate(::geteuid(), kRangeCount - 1);
  if (!sub) return std::unexpected(first);
  Instance owner;
  owner.mode = IdMode::subordinate;
  auto ns = make_user_namespace(owner, *sub);
  if (!ns) return std::unexpected(first + " (" + ns.error() + ")");
  SpawnOptions o;
  o.pass_fds = {{*ns, 3}};
  auto child = spawn(util::Command{"nsenter", {"--user=/proc/self/fd/3", "--", "rm", "-rf", "--", path.string()}, {}, {}}, o);
  ::close(*ns);
  if (!child) return std::unexpected(first + " (" + child.error() + ")");
  int st = 0;
  if (!wait_child(child->pid, 600'000, &st)) {
    ::kill(child->pid, SIGKILL);
    wait_child(child->pid, 5000);
  }
  if (fs::exists(fs::symlink_status(path, ec))) return std::unexpected(first);
  return {};
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& path) { return remove_tree_unlocked(path); }

namespace {

// The id map of a namespace whose root is not the host's root: the range from root, else this
// user's subordinate range.
std::expected<std::pair<Instance, std::uint32_t>, std::string> namespace_owner() {
  Instance owner;
  const uid_t euid = ::geteuid();
  if (euid == 0) {
    owner.mode = IdMode::range;
    owner.base = subordinate_start(read_text("/etc/subuid"), "root", 0, kRangeCount).value_or(kRangeBase);
    return std::pair{owner, 0u};
  }
  auto sub = own_subordinate(euid, kRangeCount - 1);
  if (!sub) {
    return std::unexpected(std::string(
        "this user has no subordinate id range of 65536 ids (/etc/subuid, /etc/subgid) or no newuidmap"));
  }
  owner.mode = IdMode::subordinate;
  return std::pair{owner, *sub};
}

}  // namespace

std::optional<uid_t> namespace_root_owner() {
  auto owner = namespace_owner();
  if (!owner) return std::nullopt;
  return owner->first.mode == IdMode::range ? static_cast<uid_t>(owner->first.base) : ::geteuid();
}

std::expected<ChildProcess, std::string> spawn_as_namespace_root(const util::Command& command,
                                                                 SpawnOptions options) {
  auto owner = namespace_owner();
  if (!owner) return std::unexpected(owner.error());
  auto ns = make_user_namespace(owner->first, owner->second);
  if (!ns) return std::unexpected(ns.error());
  int number = 3;
  for (const auto& [ours, theirs] : options.pass_fds) number = std::max(number, theirs + 1);
  options.pass_fds.emplace_back(*ns, number);
  util::Command entered{"nsenter",
                        {fmt::format("--user=/proc/self/fd/{}", number), "--setuid", "0", "--setgid", "0", "--",
                         command.program},
                        command.env,
                        command.cwd};
  entered.args.insert(entered.args.end(), command.args.begin(), command.args.end());
  auto child = spawn(entered, options);
  ::close(*ns);
  return child;
}


std::expected<void, std::string> install_root(const fs::path& archive) {
  auto checked = rootfs::scan(archive);
  if (!checked) return std::unexpected(checked.error());
  const fs::path dir = distro_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // Only this user reaches the root's files on the host (set-id programs among them); the
  // sandbox reaches them through its own mounts.
  ::chmod(dir.c_str(), 0700);
  const fs::path fresh = dir / "rootfs.new";
  const fs::path current = dir / "rootfs";
  const fs::path old = dir / "rootfs.old";
  for (const auto& leftover : {fresh, old}) {
    if (fs::exists(fs::symlink_status(leftover, ec))) {
      if (auto removed = remove_tree_unlocked(leftover); !removed) return removed;
    }
  }
  std::optional<std::uint32_t> base;
  {
    std::lock_guard lock(g_mutex);
    base = root_owner_base();
  }
  std::vector<rootfs::OwnerFix> fixes;
  auto unpacked = rootfs::unpack(archive, fresh, base, &fixes);
  auto discard = [&](std::string why) -> std::expected<void, std::string> {
    (void)remove_tree_unlocked(fresh);
    return std::unexpected(std::move(why));
  };
  if (!unpacked) return discard(unpacked.error());
  if (!rootfs::exists_in_root(fresh, "etc/os-release") || !rootfs::exists_in_root(fresh, "bin/sh")) {
    return discard("the archive holds no root file system (etc/os-release or bin/sh is missing)");
  }
  if (!fixes.empty()) {
    const fs::path lib = fresh / "var" / "lib" / "velk";
    fs::create_directories(lib, ec);
    if (auto w = util::write_atomic(lib / "owners.sh", rootfs::fix_script(fixes)); !w) return discard(w.error());
  }
  {
    std::lock_guard lock(g_mutex);
    stop_locked();
    if (fs::exists(fs::symlink_status(current, ec))) {
      fs::rename(current, old, ec);
      if (ec) return discard(fmt::format("cannot move the old root aside: {}", ec.message()));
    }
    fs::rename(fresh, current, ec);
    if (ec) {
      std::error_code back;
      if (fs::exists(fs::symlink_status(old, back))) fs::rename(old, current, back);
      return discard(fmt::format("cannot put the new root in place: {}", ec.message()));
    }
  }
  if (fs::exists(fs::symlink_status(old, ec))) {
    if (auto removed = remove_tree_unlocked(old); !removed) util::logf("SANDBOX", "Alte Wurzel bleibt liegen: {}", removed.error());
  }
  util::logf("SANDBOX", "Wurzeldateisystem eingespielt ({} Einträge, {} übersprungen)", unpacked->entries,
             unpacked->skipped);
  return {};
}

std::expected<void, std::string> remove_system() {
  std::lock_guard lock(g_mutex);
  stop_locked();
  for (const fs::path& p : {distro_dir() / "rootfs", state_dir()}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    if (auto removed = remove_tree_unlocked(p); !removed) return removed;
  }
  return {};
}

bool program_found(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((std::string(dir) + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

fs::path state_dir() { return data_folder() / "sandbox"; }

std::optional<fs::path> installed_root() {
  fs::path root = distro_dir() / "rootfs";
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(root, ec)) && rootfs::exists_in_root(root, "etc/os-release")) return root;
  return std::nullopt;
}

std::string init_script(IdMode mode, bool installed) {
  std::string s = "exec 3>&- 4>&-\n";
  // Owners that the unpacking could not set (a rootless run) are set once, by the sandbox's root.
  if (installed) {
    s += "if [ -f /var/lib/velk/owners.sh ]; then sh /var/lib/velk/owners.sh 2>/dev/null; "
         "rm -f /var/lib/velk/owners.sh; fi\n";
  }
  s += "mkdir -p /home/velk /var/lib/velk /usr/local/lib/velk /etc/velk 2>/dev/null\n";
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
  s += "D='--bounding-set=-all --inh-caps=-all --no-new-privs'\n";
  s += fmt::format("exec setpriv $D -- {} hold\n", kConfineProgram);
  return s;
}

IdMode choose_id_mode(uid_t euid, bool have_subordinate) {
  if (euid == 0) return IdMode::range;
  return have_subordinate ? IdMode::subordinate : IdMode::single;
}

std::optional<std::uint32_t> subordinate_start(std::string_view file_text, std::string_view name, uid_t uid,
                                               std::uint32_t count) {
  std::istringstream in{std::string(file_text)};
  std::string line;
  const std::string uid_text = std::to_string(uid);
  while (std::getline(in, line)) {
    auto a = line.find(':');
    auto b = line.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string who = line.substr(0, a);
    if (who != name && who != uid_text) continue;
    try {
      unsigned long long start = std::stoull(line.substr(a + 1, b - a - 1));
      unsigned long long n = std::stoull(line.substr(b + 1));
      if (n >= count && start + n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(start);
    } catch (...) {
    }
  }
  return std::nullopt;
}

namespace {
std::string ensure_entries(std::string_view existing, const std::vector<std::pair<std::string, std::string>>& needed) {
  std::string out(existing);
  std::set<std::string> names;
  std::istringstream in{std::string(existing)};
  std::string line;
  while (std::getline(in, line)) names.insert(line.substr(0, line.find(':')));
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const auto& [name, entry] : needed) {
    if (!names.contains(name)) out += entry + "\n";
  }
  return out;
}
}  // namespace

std::string ensure_passwd(std::string_view existing) {
  return ensure_entries(existing, {{"root", "root:x:0:0:root:/root:/bin/bash"},
                                   {"velk", fmt::format("velk:x:{0}:{0}:VELK:/home/velk:/bin/bash", kVelkUid)},
                                   {"nobody", "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"}});
}

std::string ensure_group(std::string_view existing) {
  return ensure_entries(existing, {{"root", "root:x:0:"},
                                   {"velk", fmt::format("velk:x:{}:", kVelkUid)},
                                   {"nogroup", "nogroup:x:65534:"}});
}

bool shared_etc_name(std::string_view name) {
  // A plain array: the start can still run on the keeper thread while the process exits, and a
  // destroyed set would be read after free.
  static constexpr std::array<std::string_view, 43> kNames = {
      "alternatives", "bash.bashrc", "ca-certificates", "ca-certificates.conf", "debian_version", "default",
      "environment", "fonts", "gai.conf", "host.conf", "inputrc", "ld.so.cache", "ld.so.conf", "ld.so.conf.d",
      "locale.alias", "localtime", "login.defs", "magic", "magic.mime", "mailcap", "mime.types", "nsswitch.conf",
      "os-release", "profile", "profile.d", "protocols", "rpc", "services", "shells", "skel", "ssl", "terminfo",
      "timezone", "xdg", "X11", "gtk-3.0", "ImageMagick-6", "lsb-release", "issue", "dpkg", "pam.d", "security",
      "pam.conf"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  return name.starts_with("python3");
}

std::vector<std::string> host_layout_args(const std::vector<HostEntry>& top, const std::vector<HostEntry>& etc,
                                          const SandboxFolders& folders) {
  std::vector<std::string> a = {"--ro-bind", "/usr", "/usr"};
  for (const auto& e : top) {
    if (e.is_symlink) {
      a.insert(a.end(), {"--symlink", e.target, "/" + e.name});
    } else if (e.is_dir) {
      a.insert(a.end(), {"--ro-bind", "/" + e.name, "/" + e.name});
    }
  }
  a.insert(a.end(), {"--bind", folders.usr_local, "/usr/local", "--bind", folders.etc, "/etc"});
  // Symbolic links of /etc are copied into the sandbox's own /etc beforehand (mirror_etc_links).
  for (const auto& e : etc) {
    if (!e.is_symlink) a.insert(a.end(), {"--ro-bind", "/etc/" + e.name, "/etc/" + e.name});
  }
  a.insert(a.end(), {"--bind", folders.var, "/var", "--bind", folders.root, "/root", "--bind", folders.home, "/home",
                     "--perms", "1777", "--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/dev/shm",
                     "--perms", "0755", "--tmpfs", "/run", "--chdir", "/"});
  return a;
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
