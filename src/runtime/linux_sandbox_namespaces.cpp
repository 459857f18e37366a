// Id modes, the user namespace that holds the sandbox's id map, and the host id a start runs as.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "runtime/child_process.hpp"
#include "runtime/linux_sandbox_steps.hpp"
#include "runtime/read_text.hpp"
#include "util/build_values.hpp"

namespace velk::runtime::linux_sandbox {
using namespace std::chrono_literals;

std::string_view id_mode_name(IdMode mode) {
  switch (mode) {
    case IdMode::range: return "range";
    case IdMode::subordinate: return "subordinate";
    case IdMode::single: return "single";
  }
  return "range";
}

// A mode set in the options wins over everything. The test variable can only force single; any
// other value of it falls through to by_user.
IdMode chosen_id_mode(IdMode by_user) {
  if (g_options.id_mode) return *g_options.id_mode;
  if (const char* forced = util::test_env("VELK_SANDBOX_IDMAP")) {
    if (std::string_view(forced) == "single") return IdMode::single;
  }
  return by_user;
}

std::uint32_t range_base() {
  return subordinate_start(read_text("/etc/subuid"), "root", 0, kRangeCount).value_or(kRangeBase);
}

IdMode choose_id_mode(uid_t euid, bool have_subordinate) {
  if (euid == 0) return IdMode::range;
  return have_subordinate ? IdMode::subordinate : IdMode::single;
}

// Reads lines of the form name:start:count and returns the start of the first matching one that is
// large enough. For count 65535, the line velk:100000:65536 gives 100000. Lines with missing
// fields or unreadable numbers are skipped.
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
      // The whole listed range must stay within 32 bits, not just the part that is asked for.
      if (n >= count && start + n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(start);
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> own_subordinate(uid_t uid, std::uint32_t count) {
  if (!program_found("newuidmap") || !program_found("newgidmap")) return std::nullopt;
  std::string name;
  if (passwd* pw = ::getpwuid(uid)) name = pw->pw_name;
  auto u = subordinate_start(read_text("/etc/subuid"), name, uid, count);
  auto g = subordinate_start(read_text("/etc/subgid"), name, uid, count);
  // Both starts must be equal because make_user_namespace takes a single sub_start for the user
  // and the group map.
  if (!u || !g || *u != *g) return std::nullopt;
  return u;
}

// A child enters a new user namespace, reports with one byte and then waits while the parent
// writes its id maps. The returned descriptor keeps the namespace alive after the child has ended;
// the caller must close it.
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
      // Groups and group id change before the user id, since giving up root first would take away
      // the right to change them. It all precedes unshare so that the namespace belongs to the
      // base id.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, base, base, base) != 0 ||
          ::syscall(SYS_setresuid, base, base, base) != 0) {
        ::_exit(2);
      }
    }
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(3);
    char one = '1';
    // The parent must not write the maps before this byte: until unshare has succeeded, the child
    // is still in the old namespace.
    if (::write(up[1], &one, 1) != 1) ::_exit(4);
    char c;
    while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  // Closing down[1] ends the child's read, so it exits and can be reaped. Every path after the
  // fork goes through here once.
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
  // End of file instead of a byte means the child exited early, for example because unshare was
  // refused.
  if (n != 1) {
    finish();
    return std::unexpected(std::string("user namespaces are not available here"));
  }
  const std::string proc = fmt::format("/proc/{}/", pid);
  if (as_range) {
    // Maps inside id 0 to base: with base 100000, inside id 1000 is host id 101000.
    const std::string map = fmt::format("0 {} {}\n", base, kRangeCount);
    for (const char* file : {"uid_map", "gid_map"}) {
      std::ofstream out(proc + file);
      out << map;
      // The stream buffers the text, so a map the kernel refuses shows up as an error only after
      // the flush.
      out.flush();
      if (!out) {
        finish();
        return std::unexpected(fmt::format("cannot write {}", file));
      }
    }
  } else {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Two ranges are mapped: inside 0 is this user, and inside 1 upwards starts at sub_start. With
    // uid 1000 and sub_start 100000, inside id 1000 becomes 100999.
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
  // Opened before finish, because the /proc entry goes away with the child. errno is saved since
  // finish may change it.
  int fd = ::open((proc + "ns/user").c_str(), O_RDONLY | O_CLOEXEC);
  int e = errno;
  finish();
  if (fd < 0) return std::unexpected(std::string("cannot open the user namespace: ") + std::strerror(e));
  return fd;
}

// In range mode setpriv switches to the base id and drops extra groups before running the program;
// in the other modes the command runs unchanged as the current user.
util::Command as_sandbox_owner(const Instance& inst, std::string program, std::vector<std::string> args) {
  if (inst.mode != IdMode::range) return util::Command{std::move(program), std::move(args), {}, {}};
  std::vector<std::string> all = {"--reuid", std::to_string(inst.base), "--regid", std::to_string(inst.base),
                                  "--clear-groups", "--", std::move(program)};
  for (auto& a : args) all.push_back(std::move(a));
  return util::Command{"setpriv", std::move(all), {}, {}};
}

}  // namespace velk::runtime::linux_sandbox
