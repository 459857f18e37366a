/*
 * Bounds the sandbox's memory, processes and processor time, and makes the cgroups through which a
 * single task can be stopped. Make_cgroup picks a way from what the kernel and systemd offer: v1
 * folders, a systemd scope or a v2 folder, with rlimits when none can be had. Bounded then wraps a
 * command so that it joins those folders before it starts, and its children inherit the
 * membership. Task cgroups are separate folders without limits, used to freeze, list and kill
 * everything in them. The folders outlive the program unless remove_cgroup or remove_task_cgroup
 * takes them away, so later runs clear stale ones by the process number in their names.
 */
#include "runtime/limits.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "runtime/child_process.hpp"
#include "runtime/read_text.hpp"
#include "util/log.hpp"
#include "util/build_values.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kControllers[] = {"memory", "pids", "cpu"};
// Remove_stale expects the owner's process number right behind this prefix and the next one; a
// name without it is never cleared up.
constexpr std::string_view kPrefix = "velk-sandbox-";
constexpr std::string_view kTaskPrefix = "velk-task-";

// The flush comes before the check because a kernel file refuses a value when it is written, and
// until then the text only sits in the stream's buffer.
std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.flush();
  if (!out) return std::unexpected(fmt::format("cannot write {} to {}", text, path.string()));
  return {};
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece. Callers
// therefore have to skip blank lines themselves.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Compares whole entries, so "cpu" is not found in "cpuset,cpuacct".
bool has_word(std::string_view list, std::string_view word, char sep) {
  auto words = split(list, sep);
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Takes a number only when the whole text is one: "12x", "-1" and a value beyond 64 bits all give
// none.
std::optional<std::uint64_t> env_number(const char* v) {
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *p != '\0') return std::nullopt;
  return n;
}

// Folders left by an earlier run of a program that is gone (a crash): removed when empty.
void remove_stale(const fs::path& parent, std::string_view prefix = kPrefix) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    pid_t owner = 0;
    const char* first = name.data() + prefix.size();
    auto [p, e] = std::from_chars(first, name.data() + name.size(), owner);
    // Only digits directly after the prefix name an owner: with the prefix "velk-sandbox-",
    // "velk-sandbox-4711-a" belongs to 4711. This program's own folders are left alone.
    if (e != std::errc() || p == first || owner <= 0 || owner == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM would
    // mean it lives under another user. The rmdir fails on a cgroup that still has members or
    // children, so nothing running is disturbed.
    if (::kill(owner, 0) != 0 && errno == ESRCH) ::rmdir(it->path().c_str());
  }
}

// Writes the settings in order; a value the kernel refuses first may need a later one in place
// (v1's memory limit cannot exceed the memory+swap limit), so refused ones get one more round.
std::expected<void, std::string> write_settings(const fs::path& dir,
                                                const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::pair<std::string, std::string>> again;
  for (const auto& [file, value] : settings) {
    std::error_code ec;
    // Swap accounting is optional; where it exists it is bounded like the memory.
    if (file.find(".memsw.") != std::string::npos && !fs::exists(dir / file, ec)) continue;
    if (!write_text(dir / file, value)) again.emplace_back(file, value);
  }
  // Example for v1: raising the limit from 1 to 4 GiB, memory.limit_in_bytes is refused at first
  // because memory+swap still stands at 1 GiB. That one is raised next, and this round then gets
  // the memory limit through. A second refusal is final.
  for (const auto& [file, value] : again) {
    if (auto w = write_text(dir / file, value); !w) return w;
  }
  return {};
}

// The fallback: no folders, only the limits for bounded to turn into prlimit arguments, and a note
// that says why.
Cgroup rlimits(const ResourceLimits& limits, std::string note) {
  Cgroup c;
  c.kind = "rlimits";
  c.note = std::move(note);
  c.limits = limits;
  return c;
}

// In v1 each controller can have a hierarchy of its own, so this makes one folder per controller,
// below the cgroup the program itself is in. A missing controller is noted and skipped, but a
// failure in a present one undoes all folders and falls back to rlimits.
Cgroup make_v1(const ResourceLimits& limits, std::string_view name, const std::vector<CgroupLine>& lines,
               const CgroupHost& host) {
  const std::string mountinfo = read_text(host.proc / "self" / "mountinfo");
  Cgroup c;
  c.kind = "v1";
  c.limits = limits;
  for (const char* controller : kControllers) {
    const std::string mount = v1_mount_point(mountinfo, controller);
    const CgroupLine* own = nullptr;
    for (const auto& l : lines) {
      if (has_word(l.controllers, controller, ',')) own = &l;
    }
    if (mount.empty() || own == nullptr) {
      // The other controllers still bound what they can.
      c.note += fmt::format("{}no {} controller", c.note.empty() ? "" : ", ", controller);
      continue;
    }
    // relative_path drops the leading slash; joined with an absolute path, the mount point would
    // be thrown away and the result would lie outside the hierarchy.
    const fs::path parent = fs::path(mount) / fs::path(own->path).relative_path();
    remove_stale(parent);
    const fs::path dir = parent / std::string(name);
    std::error_code ec;
    // create_directory also returns false for a folder that is already there, but without an
    // error; such a folder is taken over and its settings are written anew.
    if (!fs::create_directory(dir, ec) && ec) {
      remove_cgroup(c);
      return rlimits(limits, fmt::format("{}: {}", dir.string(), ec.message()));
    }
    // Recorded before the settings are written, so that remove_cgroup also takes this folder away
    // if one of them is refused.
    c.dirs.emplace_back(dir, controller);
    if (auto w = write_settings(dir, v1_settings(controller, limits)); !w) {
      remove_cgroup(c);
      return rlimits(limits, w.error());
    }
  }
  if (c.dirs.empty()) return rlimits(limits, c.note);
  return c;
}

// A cgroup of our own below the root of the unified hierarchy (the program runs as root there).
Cgroup make_v2_direct(const ResourceLimits& limits, std::string_view name, const CgroupHost& host) {
  const fs::path& root = host.root;
  std::string enabled = read_text(root / "cgroup.subtree_control");
  // The file ends in a newline, which would otherwise stick to the last controller: "pids\n" is
  // not "pids".
  std::replace(enabled.begin(), enabled.end(), '\n', ' ');
  for (const char* controller : kControllers) {
    if (has_word(enabled, controller, ' ')) continue;
    // A child folder gets a controller's files only once its parent has enabled that controller
    // here, so this has to come before the folder is made.
    if (auto w = write_text(root / "cgroup.subtree_control", fmt::format("+{}", controller)); !w) {
      return rlimits(limits, w.error());
    }
  }
  remove_stale(root);
  const fs::path dir = root / std::string(name);
  std::error_code ec;
  if (!fs::create_directory(dir, ec) && ec) return rlimits(limits, fmt::format("{}: {}", dir.string(), ec.message()));
  Cgroup c;
  c.kind = "v2";
  c.limits = limits;
  // The controller name stays empty because one v2 folder serves all controllers.
  c.dirs.emplace_back(dir, "");
  if (auto w = write_settings(dir, v2_settings(limits)); !w) {
    remove_cgroup(c);
    return rlimits(limits, w.error());
  }
  return c;
}

// A scope that systemd makes with the limits and delegates to this user; a sleeping keeper holds it.
Cgroup make_systemd_scope(const ResourceLimits& limits, std::string_view name, const CgroupHost& host) {
  // With --scope, systemd-run becomes the given command itself, so the spawned process is the
  // sleeper inside the scope. It must keep running, since systemd drops a scope when its last
  // process has gone.
  util::Command command{host.systemd_run, {}, {}, {}};
  if (host.euid != 0) command.args.push_back("--user");
  for (const char* a : {"--scope", "--quiet", "--collect", "-p", "Delegate=yes"}) command.args.emplace_back(a);
  command.args.push_back("--unit=" + std::string(name));
  if (limits.memory_bytes) {
    command.args.insert(command.args.end(), {"-p", fmt::format("MemoryMax={}", limits.memory_bytes), "-p", "MemorySwapMax=0"});
  }
  if (limits.tasks) command.args.insert(command.args.end(), {"-p", fmt::format("TasksMax={}", limits.tasks)});
  if (limits.cpu_percent) command.args.insert(command.args.end(), {"-p", fmt::format("CPUQuota={}%", limits.cpu_percent)});
  command.args.insert(command.args.end(), {"--", "sleep", "infinity"});
  SpawnOptions options;
  // systemd-run --user finds the user's service manager through environment variables, so the
  // environment has to be passed on.
  options.clear_env = false;
  auto keeper = spawn(command, options);
  if (!keeper) return rlimits(limits, keeper.error());
  const std::string unit = std::string(name) + ".scope";
  const auto until = std::chrono::steady_clock::now() + host.scope_limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& line : parse_cgroup_file(read_text(host.proc / std::to_string(keeper->pid) / "cgroup"))) {
      // Until systemd has moved the keeper, its cgroup file still shows the old place. The slash
      // before the unit keeps a longer name with the same ending from matching, and the empty
      // controller list picks the v2 line.
      if (line.controllers.empty() && line.path.ends_with("/" + unit)) {
        Cgroup c;
        c.kind = "systemd";
        c.limits = limits;
        c.keeper = keeper->pid;
        c.dirs.emplace_back(host.root / fs::path(line.path).relative_path(), "");
        return c;
      }
    }
    int st = 0;
    // Doubles as the pause between looks, and notices at once when systemd-run has given up.
    if (wait_child(keeper->pid, 50, &st)) return rlimits(limits, "systemd-run ended");
  }
  ::kill(keeper->pid, SIGKILL);
  wait_child(keeper->pid, 2000);
  return rlimits(limits, "systemd did not make the scope");
}

}  // namespace

// One path per folder: under v1 a process has to join each controller's hierarchy separately.
std::vector<fs::path> Cgroup::procs() const {
  std::vector<fs::path> out;
  for (const auto& [dir, controller] : dirs) out.push_back(dir / "cgroup.procs");
  return out;
}

// A zero means the default: half of the machine's memory, or all its processors. For instance 8 GB
// becomes 8 << 30 = 8589934592 bytes and 4 processors become 400 percent, where 100 is one full
// processor.
ResourceLimits limits_for(std::uint32_t memory_gb, std::uint32_t processors, std::uint64_t mem_total, unsigned cpus) {
  ResourceLimits l;
  l.memory_bytes = memory_gb ? std::uint64_t{memory_gb} << 30 : mem_total / 2;
  l.cpu_percent = (processors ? processors : std::max(cpus, 1u)) * 100;
  l.tasks = kDefaultTasks;
  // The number is cut to 32 bits' maximum rather than wrapped around; a 0 switches the task limit
  // off.
  if (auto n = env_number(util::test_env("VELK_SANDBOX_TASKS"))) l.tasks = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
  return l;
}

ResourceLimits limits_for(std::uint32_t memory_gb, std::uint32_t processors) {
  std::uint64_t mem_total = 0;
  std::istringstream in(read_text("/proc/meminfo"));
  std::string key;
  std::uint64_t kib = 0;
  // Each round reads a name and its number, and the ignore below skips the unit, so lines with and
  // without "kB" both parse.
  while (in >> key >> kib) {
    if (key == "MemTotal:") mem_total = kib * 1024;
    in.ignore(256, '\n');
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return limits_for(memory_gb, processors, mem_total, cpus > 0 ? static_cast<unsigned>(cpus) : 1u);
}

// Splits at the first two colons only, so a path may contain more. "4:memory:/a" gives "memory"
// and "/a", while the v2 line "0::/a" gives an empty controller list, the mark by which the rest
// of the code knows v2.
std::vector<CgroupLine> parse_cgroup_file(std::string_view text) {
  std::vector<CgroupLine> out;
  for (auto line : split(text, '\n')) {
    auto a = line.find(':');
    auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    out.push_back({std::string(line.substr(a + 1, b - a - 1)), std::string(line.substr(b + 1))});
  }
  return out;
}

std::string v1_mount_point(std::string_view mountinfo, std::string_view controller) {
  for (auto line : split(mountinfo, '\n')) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type> <source> <super options>"
    auto dash = line.find(" - ");
    // The number of optional fields before this separator varies, so the file system type can only
    // be found from here and not by counting from the left.
    if (dash == std::string_view::npos) continue;
    auto fields = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3 || tail[0] != "cgroup") continue;
    // A mount that shows only a part of the hierarchy is passed over, because the paths from the
    // cgroup file are appended to the mount point.
    if (fields[3] != "/") continue;
    if (has_word(tail[2], controller, ',')) return std::string(fields[4]);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> v1_settings(std::string_view controller, const ResourceLimits& l) {
  std::vector<std::pair<std::string, std::string>> out;
  if (controller == "memory") {
    const std::string v = l.memory_bytes ? std::to_string(l.memory_bytes) : "-1";
    out.emplace_back("memory.limit_in_bytes", v);
    // This file limits memory and swap together; the same value for both means swap adds nothing
    // to the allowance.
    out.emplace_back("memory.memsw.limit_in_bytes", v);
  } else if (controller == "pids") {
    out.emplace_back("pids.max", l.tasks ? std::to_string(l.tasks) : "max");
  } else if (controller == "cpu") {
    out.emplace_back("cpu.cfs_period_us", "100000");
    // The quota is processor time per period of 100000 microseconds: 200 percent gives 200000, two
    // full processors. The product is taken in 64 bits so that a large percentage cannot overflow.
    out.emplace_back("cpu.cfs_quota_us", l.cpu_percent ? std::to_string(std::uint64_t{l.cpu_percent} * 1000) : "-1");
  }
  return out;
}

// Unlike v1, v2 counts swap on its own, so a bounded memory goes with a swap limit of 0 and not
// with the same number again. A limit of zero becomes "max", which lifts an earlier one when the
// settings are updated.
std::vector<std::pair<std::string, std::string>> v2_settings(const ResourceLimits& l) {
  return {{"memory.max", l.memory_bytes ? std::to_string(l.memory_bytes) : "max"},
          {"memory.swap.max", l.memory_bytes ? "0" : "max"},
          {"pids.max", l.tasks ? std::to_string(l.tasks) : "max"},
          {"cpu.max", l.cpu_percent ? fmt::format("{} 100000", std::uint64_t{l.cpu_percent} * 1000) : "max 100000"}};
}

CgroupHost CgroupHost::system() {
  CgroupHost h;
  h.euid = ::geteuid();
  return h;
}

Cgroup make_cgroup(const ResourceLimits& limits, std::string_view name) {
  return make_cgroup(limits, name, CgroupHost::system());
}

Cgroup make_cgroup(const ResourceLimits& limits, std::string_view name, const CgroupHost& host) {
  if (limits == ResourceLimits{}) {
    Cgroup none;
    none.kind = "none";
    return none;
  }
  const auto lines = parse_cgroup_file(read_text(host.proc / "self" / "cgroup"));
  // Unified only when every line has an empty controller list. One v1 hierarchy beside it is
  // enough for the v1 way, and so is a cgroup file without usable lines, which then ends in
  // rlimits since no controller is found.
  bool unified = !lines.empty();
  for (const auto& l : lines) unified = unified && l.controllers.empty();
  Cgroup made;
  if (!unified) {
    made = make_v1(limits, name, lines, host);
  } else if (fs::exists(host.systemd_marker)) {
    // Asked before the root case: where systemd runs, it manages the tree, so even root gets its
    // folder through a scope.
    made = make_systemd_scope(limits, name, host);
  } else if (host.euid == 0) {
    made = make_v2_direct(limits, name, host);
  } else {
    made = rlimits(limits, "no cgroup of this program's own (cgroup v2 without systemd)");
  }
  if (made.kind == "rlimits") {
    util::logf("SANDBOX", "Keine eigene Kontrollgruppe ({}) – Grenzen über rlimits", made.note);
  } else if (!made.note.empty()) {
    util::logf("SANDBOX", "Kontrollgruppe unvollständig: {}", made.note);
  }
  return made;
}

// Changes a running sandbox's limits in place, which only folders written by this code allow. The
// recorded limits change only after every write has succeeded.
std::expected<void, std::string> update_cgroup(Cgroup& cgroup, const ResourceLimits& limits) {
  if (cgroup.kind != "v1" && cgroup.kind != "v2") {
    return std::unexpected(fmt::format("the {} limits apply from the next start of the sandbox", cgroup.kind));
  }
  for (const auto& [dir, controller] : cgroup.dirs) {
    auto settings = cgroup.kind == "v2" ? v2_settings(limits) : v1_settings(controller, limits);
    if (auto w = write_settings(dir, settings); !w) return w;
  }
  cgroup.limits = limits;
  return {};
}

void remove_cgroup(Cgroup& cgroup) {
  if (cgroup.keeper > 0) {
    ::kill(cgroup.keeper, SIGTERM);
    // The keeper has to go first, as its folder cannot be removed while it is a member. It gets
    // two seconds to end by itself before it is killed.
    if (!wait_child(cgroup.keeper, 2000)) {
      ::kill(cgroup.keeper, SIGKILL);
      wait_child(cgroup.keeper, 2000);
    }
    cgroup.keeper = -1;
  }
  // Only EBUSY is worth a retry, for at most 100 times 20 ms, two seconds per folder. A folder
  // that is already gone, as a scope's may be once its keeper ended, ends the loop at once.
  for (const auto& [dir, controller] : cgroup.dirs) {
    // The last processes may still be on their way out.
    for (int i = 0; i < 100 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(20ms);
  }
  cgroup.dirs.clear();
}

// Wraps from the inside out: prlimit around the command when there is no cgroup, then a shell that
// joins the folders. With nothing to join, the shell is left out.
util::Command bounded(const Cgroup& cgroup, util::Command command, const std::vector<fs::path>& also_join) {
  if (cgroup.kind == "rlimits") {
    std::vector<std::string> args = rlimit_args(cgroup.limits);
    // No rlimit caps a share of the processor, so a lower priority takes the place of the cpu
    // limit.
    for (const char* a : {"--", "nice", "-n", "10"}) args.emplace_back(a);
    args.push_back(command.program);
    args.insert(args.end(), command.args.begin(), command.args.end());
    command = util::Command{"prlimit", std::move(args), std::move(command.env), std::move(command.cwd)};
  }
  std::vector<fs::path> join;
  if (cgroup.kind != "rlimits") join = cgroup.procs();
  // These come last on purpose: within one v2 hierarchy each write moves the shell, so it ends up
  // in the task's folder. Where that lies below the sandbox's folder, the sandbox's limits still
  // hold.
  join.insert(join.end(), also_join.begin(), also_join.end());
  if (join.empty()) return command;
  // The shell writes its own number into each file up to "--" and then becomes the command by
  // exec, keeping that number and its membership. If a join fails it exits with 125 and the
  // command never runs unbounded. Paths and arguments arrive as positional parameters, so they
  // need no quoting; the "sh" after the script fills $0.
  std::vector<std::string> args = {
      "-c", "while [ \"$1\" != -- ]; do echo $$ > \"$1\" || exit 125; shift; done; shift; exec \"$@\"", "sh"};
  for (const auto& p : join) args.push_back(p.string());
  args.emplace_back("--");
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  return util::Command{"/bin/sh", std::move(args), std::move(command.env), std::move(command.cwd)};
}

namespace {

// The mount point of the cgroup v2 hierarchy in a /proc/self/mountinfo text ("" when none).
std::string v2_mount_point(std::string_view mountinfo) {
  for (auto line : split(mountinfo, '\n')) {
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto fields = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.empty() || tail[0] != "cgroup2" || fields[3] != "/") continue;
    return std::string(fields[4]);
  }
  return {};
}

// Any failure gives none, so the caller can go on to its next candidate place.
std::optional<TaskCgroup> try_task_dir(const fs::path& parent, std::string_view name, std::string kind) {
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return std::nullopt;
  remove_stale(parent, kTaskPrefix);
  const fs::path dir = parent / std::string(name);
  // A folder of the same name that exists already is no error here and is used again.
  if (!fs::create_directory(dir, ec) && ec) return std::nullopt;
  // A folder the kernel made has its process list; anything else is no cgroup.
  if (!fs::exists(dir / "cgroup.procs", ec)) {
    ::rmdir(dir.c_str());
    return std::nullopt;
  }
  // A folder left by a program that ended while it held its container still (the same name
  // again, as a process number repeats) must not hold the new container's processes still.
  TaskCgroup made{std::move(kind), dir};
  (void)freeze_task_cgroup(made, false, std::chrono::milliseconds(0));
  return made;
}

bool write_value(const fs::path& file, std::string_view value) { return write_text(file, value).has_value(); }

}  // namespace

// An empty preference tries v2 first and then the v1 freezer; "v2" or "v1" allows only that one,
// and "none" turns task cgroups off. None is also the answer when no place accepts a folder.
std::optional<TaskCgroup> make_task_cgroup(const Cgroup& sandbox, std::string_view name, std::string_view prefer,
                                           const CgroupHost& host) {
  if (prefer == "none") return std::nullopt;
  const std::string mountinfo = read_text(host.proc / "self" / "mountinfo");
  const auto lines = parse_cgroup_file(read_text(host.proc / "self" / "cgroup"));
  if (prefer.empty() || prefer == "v2") {
    // Below the sandbox's own v2 cgroup: a child without controllers, which a delegated scope allows.
    if ((sandbox.kind == "v2" || sandbox.kind == "systemd") && !sandbox.dirs.empty()) {
      if (auto made = try_task_dir(sandbox.dirs.front().first, name, "v2")) return made;
    }
    // Beside v1 hierarchies, the unified one of a hybrid system.
    const std::string mount = v2_mount_point(mountinfo);
    // On a hybrid system the line with the empty controller list tells where this process stands
    // in the v2 tree.
    for (const auto& l : lines) {
      if (mount.empty() || !l.controllers.empty()) continue;
      if (auto made = try_task_dir(fs::path(mount) / fs::path(l.path).relative_path(), name, "v2")) return made;
    }
  }
  if (prefer.empty() || prefer == "v1") {
    const std::string mount = v1_mount_point(mountinfo, "freezer");
    for (const auto& l : lines) {
      if (mount.empty() || !has_word(l.controllers, "freezer", ',')) continue;
      if (auto made = try_task_dir(fs::path(mount) / fs::path(l.path).relative_path(), name, "v1")) return made;
    }
  }
  return std::nullopt;
}

std::vector<pid_t> cgroup_members(const TaskCgroup& cgroup) {
  std::vector<pid_t> out;
  std::istringstream in(read_text(cgroup.procs()));
  long long pid = 0;
  while (in >> pid) {
    // A 0 must never reach the callers: kill with process number 0 would signal this program's own
    // process group.
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// Thawing answers as soon as the write is accepted, while freezing waits until the kernel reports
// it done. False after a freeze request can thus mean it is still under way, not that nothing was
// frozen.
bool freeze_task_cgroup(const TaskCgroup& c, bool frozen, std::chrono::milliseconds limit) {
  const bool v2 = c.kind == "v2";
  const fs::path file = c.dir / (v2 ? "cgroup.freeze" : "freezer.state");
  if (!write_value(file, v2 ? (frozen ? "1" : "0") : (frozen ? "FROZEN" : "THAWED"))) return false;
  if (!frozen) return true;
  // The write asks; the kernel says when every member has stopped.
  const fs::path told = v2 ? c.dir / "cgroup.events" : file;
  // The v1 state reads "FREEZING" while members are still running, which does not contain this
  // word.
  const std::string_view word = v2 ? "frozen 1" : "FROZEN";
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (read_text(told).find(word) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Kills all members and reports how many of those first listed the given test accepts, and how
// many were left at the last look. Without a test nothing is counted.
CgroupKill kill_task_cgroup(const TaskCgroup& c, std::chrono::milliseconds limit,
                            const std::function<bool(pid_t)>& counts) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  const bool v2 = c.kind == "v2";
  const bool has_kill = v2 && fs::exists(c.dir / "cgroup.kill", ec);
  // Frozen, the members can neither fork nor leave while they are listed and killed (a freeze that
  // has not settled within half the limit still holds back most of them).
  bool frozen = false;
  if (!has_kill && (!v2 || fs::exists(c.dir / "cgroup.freeze", ec))) {
    (void)freeze_task_cgroup(c, true, limit / 2);
    frozen = true;
  }
  CgroupKill out;
  std::vector<pid_t> members = cgroup_members(c);
  // Counted before the kill, because the dead vanish from the list.
  for (pid_t pid : members) {
    if (counts && counts(pid)) ++out.counted;
  }
  if (has_kill) {
    write_value(c.dir / "cgroup.kill", "1");
  } else {
    for (pid_t pid : members) ::kill(pid, SIGKILL);
  }
  // In a v1 freezer a frozen process dies of its SIGKILL only once thawed, so the thaw has to come
  // before the wait below.
  if (frozen) write_value(c.dir / (v2 ? "cgroup.freeze" : "freezer.state"), v2 ? "0" : "THAWED");
  // Without a freezer or cgroup.kill a member may have forked meanwhile: later rounds get those.
  for (;;) {
    // Listed before the time is checked, so the number left comes from a fresh look even when the
    // limit has run out; 0 means the folder was seen empty.
    members = cgroup_members(c);
    if (members.empty() || std::chrono::steady_clock::now() >= until) break;
    if (has_kill) {
      write_value(c.dir / "cgroup.kill", "1");
    } else {
      for (pid_t pid : members) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(5ms);
  }
  out.left = members.size();
  return out;
}

// A folder that no longer exists counts as removed. EBUSY means that members or child folders
// remain, and it is retried for about two seconds; any other error is final.
bool remove_task_cgroup(const TaskCgroup& cgroup) {
  for (int i = 0; i < 100; ++i) {
    if (::rmdir(cgroup.dir.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// These bounds are looser than a cgroup's: the kernel counts nproc per user and applies data to
// each process on its own, not to the sandbox as a whole. A zero limit adds no argument.
std::vector<std::string> rlimit_args(const ResourceLimits& limits) {
  std::vector<std::string> out;
  if (limits.tasks) out.push_back(fmt::format("--nproc={}", limits.tasks));
  if (limits.memory_bytes) out.push_back(fmt::format("--data={}", limits.memory_bytes));
  return out;
}

}  // namespace velk::runtime::linux_sandbox
