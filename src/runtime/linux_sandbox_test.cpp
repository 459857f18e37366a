/*
 * Checks the Linux sandbox at three levels: functions that turn text and ids into choices or
 * argument lists, the confine program run directly on the host, and a real bubblewrap instance.
 * The instance tests share one path: the fixture configures a data folder of its own, the first
 * command entered starts the instance with the settings then in force, and the teardown stops it.
 * Options, network guard and limits source belong to the process and not to the fixture, so a test
 * sets them before the start or call they are to affect, and clears the guard and the source at
 * its end.
 */
#include "runtime/linux_sandbox.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "runtime/confinement.hpp"
#include "runtime/runtime.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::runtime::linux_sandbox {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LinuxSandboxPure, SubordinateRanges) {
  const std::string text = "alice:100000:65536\n1001:300000:70000\nbob:200000:1000\nbroken line\n";
  // The count asked for is a minimum: alice's 65536 and the 70000 of uid 1001 both cover 65535,
  // while bob's 1000 does not. The malformed last line must not upset the search.
  EXPECT_EQ(subordinate_start(text, "alice", 1000, 65535), 100000u);
  EXPECT_EQ(subordinate_start(text, "carol", 1001, 65535), 300000u) << "the entry may name the uid";
  EXPECT_EQ(subordinate_start(text, "bob", 1002, 65535), std::nullopt) << "too few ids";
  EXPECT_EQ(subordinate_start("", "alice", 1000, 1), std::nullopt);
  // User id 0 gets the range mode even though the second argument is false. For any other id tried
  // here that flag decides: true gives subordinate, false gives single.
  EXPECT_EQ(choose_id_mode(0, false), IdMode::range);
  EXPECT_EQ(choose_id_mode(1000, true), IdMode::subordinate);
  EXPECT_EQ(choose_id_mode(1000, false), IdMode::single);
}

TEST(LinuxSandboxPure, AccountFilesKeepWhatIsThere) {
  std::string fresh = ensure_passwd("");
  EXPECT_NE(fresh.find("root:x:0:0:root:/root:/bin/bash\n"), std::string::npos);
  EXPECT_NE(fresh.find("velk:x:31337:31337:VELK:/home/velk:/bin/bash\n"), std::string::npos);
  // Feeding the result back must change nothing, so the function can run again over a file it has
  // already completed.
  EXPECT_EQ(ensure_passwd(fresh), fresh) << "nothing added twice";
  // The text ends without a line break on purpose. One has to be added before the new entry, or
  // velk's account would run on from bob's shell.
  std::string own = "root:x:0:0::/root:/bin/sh\nbob:x:1000:1000::/home/bob:/bin/sh";
  std::string kept = ensure_passwd(own);
  EXPECT_TRUE(kept.starts_with(own + "\n")) << kept;
  // The searched text has "root" in the comment field, which the existing entry leaves empty, so
  // it can only come from an added line.
  EXPECT_EQ(kept.find("root:x:0:0:root"), std::string::npos) << "root is not added again";
  // The leading line break in the search proves that velk's entry starts a line of its own.
  EXPECT_NE(kept.find("\nvelk:x:31337:"), std::string::npos);
  EXPECT_NE(ensure_group("").find("velk:x:31337:\n"), std::string::npos);
}

TEST(LinuxSandboxPure, SharedEtcLeavesSecretsOut) {
  for (const char* name : {"ssl", "os-release", "ld.so.cache", "python3.11", "default", "alternatives"}) {
    EXPECT_TRUE(shared_etc_name(name)) << name;
  }
  // "ssh" is refused while "ssl" above is shared, so a loose match on the start of a name would
  // not do.
  for (const char* name : {"passwd", "shadow", "group", "gshadow", "sudoers", "ssh", "machine-id", "subuid", "hosts"}) {
    EXPECT_FALSE(shared_etc_name(name)) << name;
  }
}

TEST(LinuxSandboxPure, HostLayoutOrder) {
  // An entry gives a name, whether it is a link, the link's target and whether it is a folder:
  // "bin" is a link to usr/bin, "lib64" a real folder. The checks below expect a --symlink for the
  // first and a --ro-bind for the second.
  std::vector<HostEntry> top = {{"bin", true, "usr/bin", false}, {"lib64", false, "", true}};
  std::vector<HostEntry> etc = {{"os-release", true, "../usr/lib/os-release", false}, {"ssl", false, "", true}};
  auto a = host_layout_args(top, etc, SandboxFolders{"/s/etc", "/s/var", "/s/usr-local", "/s/root", "/s/home"});
  // Finds the first place where `seq` stands unbroken in the arguments, or -1. Bubblewrap carries
  // out its mounts in the order given, so a larger index means a later mount, which covers an
  // earlier one at the same place.
  auto at = [&](std::vector<std::string> seq) {
    for (std::size_t i = 0; i + seq.size() <= a.size(); ++i) {
      if (std::equal(seq.begin(), seq.end(), a.begin() + static_cast<long>(i))) return static_cast<long>(i);
    }
    return -1L;
  };
  long usr = at({"--ro-bind", "/usr", "/usr"});
  long local = at({"--bind", "/s/usr-local", "/usr/local"});
  long etc_bind = at({"--bind", "/s/etc", "/etc"});
  long ssl = at({"--ro-bind", "/etc/ssl", "/etc/ssl"});
  // Without this check a missing /usr bind would give -1, and the comparison with `local` below
  // would still hold.
  ASSERT_GE(usr, 0);
  EXPECT_GT(local, usr) << "the sandbox's /usr/local lies over the host's";
  EXPECT_GT(ssl, etc_bind) << "shared /etc entries lie over the sandbox's own /etc";
  EXPECT_GE(at({"--symlink", "usr/bin", "/bin"}), 0);
  EXPECT_EQ(at({"--symlink", "../usr/lib/os-release", "/etc/os-release"}), -1) << "links are copied beforehand";
  EXPECT_GE(at({"--ro-bind", "/lib64", "/lib64"}), 0);
  // In bubblewrap --perms applies to the operation that follows it, so the whole run is looked for
  // as one piece. Mode 1777 lets every user write to /tmp but delete only their own files.
  EXPECT_GE(at({"--perms", "1777", "--tmpfs", "/tmp"}), 0);
  EXPECT_GE(at({"--bind", "/s/home", "/home"}), 0);
}

TEST(LinuxSandboxPure, InsideArgvClearsTheEnvironment) {
  auto root = inside_argv("root", IdMode::range, {"/bin/sh", "-s"});
  // The checks below index up to 7, so a shorter list has to end the test here.
  ASSERT_GE(root.size(), 8u);
  EXPECT_EQ(root[0], "/usr/bin/setpriv");
  EXPECT_EQ((std::vector<std::string>(root.begin() + 1, root.begin() + 5)),
            (std::vector<std::string>{"--bounding-set", "-net_admin,-sys_ptrace", "--inh-caps", "-net_admin,-sys_ptrace"}))
      << "root inside holds no power over the network namespace, nor one to borrow it by tracing";
  EXPECT_EQ(root[6], "/usr/bin/env");
  EXPECT_EQ(root[7], "-i");
  EXPECT_EQ(root.back(), "-s");
  // For velk the identity change, the cleared environment and the ban on new privileges are all
  // setpriv options, so only their presence is checked and not their position.
  auto velk = inside_argv("velk", IdMode::range, {"id"});
  EXPECT_EQ(velk[0], "/usr/bin/setpriv");
  EXPECT_NE(std::find(velk.begin(), velk.end(), "--reset-env"), velk.end());
  EXPECT_NE(std::find(velk.begin(), velk.end(), "--reuid=velk"), velk.end());
  EXPECT_NE(std::find(velk.begin(), velk.end(), "--no-new-privs"), velk.end());
  ASSERT_GE(velk.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(velk.end() - 4, velk.end())),
            (std::vector<std::string>{kConfineProgram, "command", "--", "id"}))
      << "velk's programs start through the confine program";
  // The list ends with the profile, "--" and the program, here "desktop", "--", "id", so the third
  // element from the end is the profile.
  EXPECT_EQ(inside_argv("velk", IdMode::range, {"id"}, Confinement::desktop).end()[-3], "desktop");
  // With a single id mapped there is no second id to switch to, so velk comes from a further user
  // namespace that unshare creates with that name mapped.
  auto nested = inside_argv("velk", IdMode::single, {"id"});
  EXPECT_EQ(nested[0], "/usr/bin/unshare");
  EXPECT_NE(std::find(nested.begin(), nested.end(), "--map-user=velk"), nested.end());
}

// The confine program the sandbox gets, run here from a folder of its own: it refuses to run
// anything when it cannot confine it, and otherwise becomes the program under the filter.
TEST(ConfineProgram, ConfinesOrRunsNothing) {
  util::testing::TempDir dir;
  const fs::path program = dir.path() / "confine";
  // The stream is a temporary that closes at the end of this statement. The file must be complete
  // and no longer open for writing, since Linux refuses to execute a file that is still open for
  // writing.
  std::ofstream(program, std::ios::binary) << confine_program_text();
  fs::permissions(program, fs::perms::owner_all);
  auto filter = seccomp_program(Confinement::command);
  ASSERT_TRUE(filter) << filter.error();
  // Only the command filter is written. The desktop case below relies on its own filter being
  // absent.
  std::ofstream(dir.path() / "command.bpf", std::ios::binary) << *filter;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The exit codes keep the outcomes apart: 126 when the confinement cannot be applied, 127 when
  // the program cannot be started, 2 for wrong usage, otherwise the program's own code. In
  // /proc/self/status "Seccomp: 2" is the kernel's filter mode.
  const Case cases[] = {
      {{"command", "--", "/bin/sh", "-c", "grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status"}, 0,
       "NoNewPrivs:\t1\nSeccomp:\t2\n", ""},
      {{"command", "--", "/bin/sh", "-c", "unshare --user true 2>/dev/null || echo refused"}, 0, "refused\n", ""},
      {{"desktop", "--", "true"}, 126, "",
       "confine: the sandbox's confinement could not be applied: no filter: No such file or directory\n"},
      {{"command", "--", "/nonexistent"}, 127, "", "confine: /nonexistent: No such file or directory\n"},
      {{"other", "--", "true"}, 2, "", "usage: confine <command|desktop> -- <program> [args] | confine hold\n"},
      {{"command", "true"}, 2, "", "usage: confine <command|desktop> -- <program> [args] | confine hold\n"},
  };
  for (const auto& c : cases) {
    auto out = util::run_with_timeout(util::Command{program.string(), c.args, {}, {}}, std::nullopt, 20s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, c.code) << c.args.front() << " " << c.args.back();
    EXPECT_EQ(out->stdout_text, c.out) << c.args.back();
    EXPECT_EQ(out->stderr_text, c.err) << c.args.back();
  }
  // Seven bytes are less than one BPF instruction, which takes eight. A damaged filter must give
  // the same code 126 as a missing one, but with its own message.
  std::ofstream(dir.path() / "command.bpf", std::ios::binary | std::ios::trunc) << "garbage";
  auto damaged = util::run_with_timeout(util::Command{program.string(), {"command", "--", "true"}, {}, {}}, std::nullopt, 20s);
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_EQ(damaged->code, 126);
  EXPECT_EQ(damaged->stderr_text, "confine: the sandbox's confinement could not be applied: the command filter is damaged\n");
}

// The real instance, as the program starts it, on a data folder of its own.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program_found("bwrap")) VELK_SKIP_OR_FAIL() << "bubblewrap is not installed";
    Options o;
    o.data_dir = dir_.path();
    // No instance runs yet, so a test may still replace these options, or set a guard, before its
    // first command.
    configure(o);
  }
  // Googletest calls this after a skipped SetUp too, so stop() has to cope with nothing running.
  // The stop comes before the options are reset and before `dir_` is destroyed, so the sandbox's
  // processes are gone by the time its data folder goes.
  void TearDown() override {
    if (HasFailure() || std::getenv("VELK_SHOW_INSTANCE_LOG")) {
      std::ifstream log(dir_.path() / "sandbox" / "instance.log");
      std::cerr << "instance.log:\n" << std::string(std::istreambuf_iterator<char>(log), {}) << "\n";
    }
    stop();
    configure(Options{});
  }
  // Runs `script` with /bin/sh as `user` inside the instance.
  util::CommandOutput run(std::string_view user, const std::string& script,
                          std::chrono::milliseconds limit = 20s, Confinement confinement = Confinement::command) {
    auto command = enter_command(user, {"/bin/sh", "-c", script}, confinement);
    // EXPECT is used because a googletest ASSERT cannot return from a function with a result. On
    // failure the caller gets an empty output, and its own comparisons fail as well.
    EXPECT_TRUE(command.has_value()) << (command ? "" : command.error());
    if (!command) return {};
    auto out = util::run_with_timeout(*command, std::nullopt, limit);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : util::CommandOutput{};
  }
  // Googletest builds a new fixture object for each test, so no test sees another's homes or log.
  util::testing::TempDir dir_;
};

TEST_F(Instance, UsersHomesAndConfinement) {
  auto root = run("root", "id -u; echo $HOME; hostname");
  EXPECT_EQ(root.stdout_text, "0\n/root\nvelk-sandbox\n") << root.stderr_text;
  auto velk = run("velk", "id -u; id -g; echo $HOME; echo $USER; pwd; touch /home/velk/mine && echo wrote");
  EXPECT_EQ(velk.stdout_text, "31337\n31337\n/home/velk\nvelk\n/\nwrote\n") << velk.stderr_text;
  // What the sandbox sees as /home/velk/mine is looked up on the host side, which shows that the
  // home is a bind of the data folder and not a copy.
  EXPECT_TRUE(fs::exists(dir_.path() / "sandbox" / "home" / "velk" / "mine")) << "the home lies in the data folder";
  EXPECT_TRUE(fs::is_directory(dir_.path() / "sandbox" / "home" / "velk" / "workspace"));

  // Host folders are read-only, root's files are out of velk's reach, host processes are not seen.
  auto denied = run("velk",
                    "touch /usr/x 2>/dev/null || echo usr; touch /etc/x 2>/dev/null || echo etc; "
                    "touch /root/x 2>/dev/null || echo root; ls /proc | grep -c '^[0-9]'");
  const auto lines = denied.stdout_text;
  EXPECT_TRUE(lines.starts_with("usr\netc\nroot\n")) << lines;
  // The rest of the text is the number of process folders in /proc. A view of the host's processes
  // would normally show far more than ten.
  EXPECT_LT(std::stoi(lines.substr(std::string("usr\netc\nroot\n").size())), 10) << "a PID namespace of its own";
  // Here "etc" means that the write succeeded, the reverse of velk's test above: /usr stays
  // read-only for root too, while /etc/velk belongs to the sandbox's own /etc.
  auto rw = run("root", "touch /usr/x 2>/dev/null || echo usr; touch /etc/velk/x && echo etc");
  EXPECT_EQ(rw.stdout_text, "usr\netc\n") << "even root cannot change the host's folders";
}

TEST_F(Instance, NothingOfTheHostEnvironmentGetsIn) {
  // Set before the first command, so the variable is in this process's environment both when the
  // instance starts and when each command enters it.
  util::testing::ScopedEnv secret("VELK_TEST_SECRET", "do-not-leak");
  for (const char* user : {"root", "velk"}) {
    auto out = run(user, "env");
    EXPECT_EQ(out.stdout_text.find("do-not-leak"), std::string::npos) << user;
    // Also proves that the environment was printed at all. With empty output the check for the
    // secret would pass and say nothing.
    EXPECT_NE(out.stdout_text.find("PATH=/usr/local/sbin:"), std::string::npos) << out.stdout_text;
  }
}

TEST_F(Instance, HostLoopbackIsOutOfReach) {
  // The port stays 0 in `addr`, so the kernel picks a free one, which getsockname then reports.
  // Listening is enough: a connection completes from the backlog without an accept.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // The way out opens only once a guard reports its rules in force; this one sets none.
  set_network_guard([] { return std::string("echo GUARD_OK\n"); });
  // Makes sure that the next command starts an instance with this guard in force.
  stop();
  auto out = run("velk", fmt::format(
                             "for h in 127.0.0.1 10.0.2.2; do python3 -c 'import socket,sys\n"
                             "s=socket.socket(); s.settimeout(2)\n"
                             "try:\n s.connect((sys.argv[1],int(sys.argv[2]))); print(\"open\")\n"
                             "except Exception: print(\"closed\")' $h {}; done",
                             port));
  ::close(server);
  EXPECT_EQ(out.stdout_text, "closed\nclosed\n") << out.stderr_text;
  // A machine without slirp4netns passes, except under CI, where its absence is a failure.
  EXPECT_TRUE(program_found("slirp4netns") || !testkit::under_ci()) << "slirp4netns is not installed";
  if (program_found("slirp4netns")) {
    // Shows that the way out was open during the attempts, so "closed" above was not just the
    // result of having no network.
    EXPECT_TRUE(status().network) << status().network_note;
    auto dev = run("velk", "grep -c tap0 /proc/net/dev");
    EXPECT_EQ(dev.stdout_text, "1\n") << "the user-mode network's device";
  }
  set_network_guard({});
}

TEST_F(Instance, TheWayOutWaitsForTheGuard) {
  if (!program_found("slirp4netns")) VELK_SKIP_OR_FAIL() << "slirp4netns is not installed";
  // Counts the lines naming tap0, the device slirp4netns brings. As a command it also starts the
  // instance when none runs, so it has to come before the status checks that follow it.
  auto tap = [&] { return run("root", "grep -c tap0 /proc/net/dev || true").stdout_text; };
  set_network_guard({});
  EXPECT_EQ(tap(), "0\n") << "without a guard there is no way out";
  EXPECT_EQ(status().guard, "none");
  EXPECT_EQ(status().network_note, "no network guard");
  // The guard takes part in the start, so the instance has to go before the next guard can be
  // tried.
  stop();

  // A guard that fails keeps the network off and says why.
  set_network_guard([] { return std::string("echo refused >&2; exit 3\n"); });
  EXPECT_EQ(tap(), "0\n");
  EXPECT_EQ(status().guard, "failed");
  // The note is what the guard's script wrote to its error output, without the line break at the
  // end.
  EXPECT_EQ(status().guard_note, "refused");
  EXPECT_FALSE(status().network);

  // The guard's shell runs in the sandbox's network namespace with the power to set rules there,
  // which no command of the sandbox has.
  auto inside =
      run_in_network("ip -o link show | grep -c tap0; ip addr add 192.0.2.77/32 dev lo && echo added\n", 20s);
  // This works although the guard has failed. The count of 0 shows that the way out is still
  // closed while rules are being set.
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->stdout_text, "0\nadded\n") << inside->stderr_text;
  auto denied = run("root",
                    "ip addr add 192.0.2.78/32 dev lo 2>/dev/null || echo denied; ip -o addr show lo | grep -c 192.0.2.7");
  EXPECT_EQ(denied.stdout_text, "denied\n1\n") << "sandbox root cannot change its network";

  // Once netguard reports the rules in force, the way out opens; a later failure closes it again.
  ASSERT_TRUE(set_guard_result(true, ""));
  // The result acts on the running instance, with no stop in between.
  EXPECT_TRUE(status().network) << status().network_note;
  EXPECT_EQ(tap(), "1\n");
  ASSERT_TRUE(set_guard_result(false, "iptables-restore: no rights"));
  EXPECT_FALSE(status().network);
  EXPECT_EQ(status().guard, "failed");
  EXPECT_EQ(status().network_note, "network guard not applied: iptables-restore: no rights");
  set_network_guard({});
}

// The capability sets of /proc/<pid>/status as numbers.
std::map<std::string, std::uint64_t> capability_sets(const std::string& status) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Cap") && line.find(':') != std::string::npos) {
      // Keeps the name before the colon and reads the rest as hexadecimal, with stoull skipping
      // the tab. For example "CapEff:\t0000000000200000" becomes CapEff = 0x200000, which is bit
      // 21 alone.
      out[line.substr(0, line.find(':'))] = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    }
  }
  return out;
}
// Bit positions as the kernel numbers capabilities, so 0x200000 passes has_cap for kSysAdmin and
// fails it for the other two.
constexpr int kNetAdmin = 12, kSysPtrace = 19, kSysAdmin = 21;
bool has_cap(std::uint64_t set, int cap) { return ((set >> cap) & 1u) != 0; }

// Tries PTRACE_ATTACH on each pid given, then on a child of its own (which its parent may trace),
// and prints "<pid> attached" or "<pid> <error>" for each.
constexpr const char* kPtraceProbe =
    "python3 -c 'import ctypes, os, sys, time\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "def attach(pid, label):\n"
    "    if libc.ptrace(16, pid, 0, 0) == 0:\n"
    "        os.waitpid(pid, 0); libc.ptrace(17, pid, 0, 0); print(label, \"attached\")\n"
    "    else:\n"
    "        print(label, os.strerror(ctypes.get_errno()))\n"
    "for pid in map(int, sys.argv[1:]): attach(pid, pid)\n"
    "child = os.fork()\n"
    "if child == 0:\n"
    "    time.sleep(30); os._exit(0)\n"
    "attach(child, \"child\"); os.kill(child, 9)' ";

// Root's commands hold neither CAP_NET_ADMIN nor CAP_SYS_PTRACE, and the holder holds nothing and
// cannot be traced, so the route of "gdb -p 2" to the network's rules is closed.
TEST_F(Instance, RootCannotBorrowPowers) {
  auto mine = capability_sets(run("root", "cat /proc/self/status").stdout_text);
  // The bounding set counts as much as the other two, because it limits what a later exec as root
  // could gain back.
  for (const char* set : {"CapBnd", "CapPrm", "CapEff"}) {
    EXPECT_FALSE(has_cap(mine[set], kNetAdmin)) << set;
    EXPECT_FALSE(has_cap(mine[set], kSysPtrace)) << set;
  }
  // A set missing from the map reads as 0 and would pass the checks above, so this positive check
  // also proves that the status was read.
  EXPECT_TRUE(has_cap(mine["CapEff"], kSysAdmin)) << "root keeps its other powers inside";

  // The holder: the sandbox's process 2, below bubblewrap's own first process.
  auto holder = run("root", "cat /proc/2/status; tr '\\0' ' ' < /proc/2/cmdline");
  EXPECT_NE(holder.stdout_text.find("/usr/local/lib/velk-confine/confine hold"), std::string::npos) << holder.stdout_text;
  auto held = capability_sets(holder.stdout_text);
  EXPECT_EQ(held["CapBnd"], 0u);
  EXPECT_EQ(held["CapPrm"], 0u);
  EXPECT_EQ(held["CapEff"], 0u);
  EXPECT_NE(holder.stdout_text.find("NoNewPrivs:\t1"), std::string::npos);

  // The ptrace route: refused for the holder; root's probe attaches a child of its own (the probe
  // itself works), velk's commands attach to no process at all.
  auto traced = run("root", std::string(kPtraceProbe) + "2");
  EXPECT_EQ(traced.stdout_text, "2 Operation not permitted\nchild attached\n") << traced.stderr_text;
  // A parent may normally trace its own child, so the second refusal shows that the call itself is
  // denied to velk, whatever its target.
  traced = run("velk", std::string(kPtraceProbe) + "2");
  EXPECT_EQ(traced.stdout_text, "2 Operation not permitted\nchild Operation not permitted\n") << traced.stderr_text;
}

// Each call with harmless arguments, printed as "<name> ok" or "<name> <error>": the filter's
// refusal (EPERM, or ENOSYS for clone3) stands apart from what the kernel itself answers. The
// namespace call comes last: where it is allowed, the probe lives in a new namespace after it.
constexpr const char* kCallProbe =
    "python3 -c 'import ctypes, os\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "def call(name, nr, *args):\n"
    "    ctypes.set_errno(0)\n"
    "    r = libc.syscall(nr, *[ctypes.c_long(a) for a in args])\n"
    "    print(name, \"ok\" if r >= 0 else os.strerror(ctypes.get_errno()))\n"
    "call(\"keyctl\", 250, 0, -3, 0)\n"
    "call(\"perf_event_open\", 298, 0, 0, -1, -1, 0)\n"
    "call(\"setns\", 308, -1, 0)\n"
    "call(\"process_vm_readv\", 310, os.getpid(), 0, 0, 0, 0, 0)\n"
    "call(\"ioctl_tiocsti\", 16, 0, 0x5412, 0)\n"
    "call(\"clone3\", 435, 0, 0)\n"
    "call(\"unshare_user_mount\", 272, 0x10020000)' </dev/null; grep -E \"^(NoNewPrivs|Seccomp):\" /proc/self/status";

TEST_F(Instance, CommandsRunUnderTheirConfinement) {
#ifndef __x86_64__
  // The probe's system call numbers are x86-64's: elsewhere it cannot tell what the filter does.
  VELK_SKIP_OR_FAIL() << "the confinement probe, written for x86-64 call numbers";
#endif
  struct Case {
    const char* user;
    Confinement confinement;
    const char* expected;
  };
  // The lines follow the order of the calls in the probe. Its arguments are chosen so that the
  // kernel answers in its own way, such as "Bad file descriptor" for setns on -1, which shows that
  // the call got past the filter. For clone3, "Function not implemented" lets glibc fall back to
  // clone.
  const Case cases[] = {
      {"velk", Confinement::command,
       "keyctl Operation not permitted\nperf_event_open Operation not permitted\nsetns Operation not permitted\n"
       "process_vm_readv Operation not permitted\nioctl_tiocsti Operation not permitted\n"
       "clone3 Function not implemented\nunshare_user_mount Operation not permitted\nNoNewPrivs:\t1\nSeccomp:\t2\n"},
      // The desktop keeps namespaces (Chromium's sandbox) but not the keyring, perf or TIOCSTI.
      {"velk", Confinement::desktop,
       "keyctl Operation not permitted\nperf_event_open Operation not permitted\nsetns Bad file descriptor\n"
       "process_vm_readv ok\nioctl_tiocsti Operation not permitted\nclone3 Invalid argument\n"
       "unshare_user_mount ok\nNoNewPrivs:\t1\nSeccomp:\t2\n"},
      // Root's commands are bounded by their capabilities, not by a filter: the kernel answers.
      {"root", Confinement::command,
       "keyctl ok\nperf_event_open Bad address\nsetns Bad file descriptor\nprocess_vm_readv ok\n"
       "ioctl_tiocsti Inappropriate ioctl for device\nclone3 Invalid argument\nunshare_user_mount ok\n"
       "NoNewPrivs:\t0\nSeccomp:\t0\n"},
  };
  for (const auto& c : cases) {
    auto out = run(c.user, kCallProbe, 20s, c.confinement);
    EXPECT_EQ(out.stdout_text, c.expected) << c.user << " " << confinement_name(c.confinement) << "\n" << out.stderr_text;
  }
  // A setuid program cannot lift velk's commands (no new privileges), and a damaged filter stops
  // the command instead of letting it run unconfined.
  auto su = run("velk", "cp /bin/id /tmp/id-root && echo copied");
  EXPECT_EQ(su.stdout_text, "copied\n") << su.stderr_text;
  // The chown has to come first, because Linux clears the setuid bit of an executable when its
  // owner changes.
  auto chmodded = run("root", "chown root /tmp/id-root && chmod 4755 /tmp/id-root && echo set");
  EXPECT_EQ(chmodded.stdout_text, "set\n") << chmodded.stderr_text;
  // id -u prints the effective id. Had the setuid bit counted, this would be 0.
  EXPECT_EQ(run("velk", "/tmp/id-root -u").stdout_text, "31337\n");
  // This folder is what the sandbox sees as /usr/local, so a change made here on the host reaches
  // the running instance without a restart.
  const fs::path filter = dir_.path() / "sandbox" / "usr-local" / "lib" / "velk-confine" / "command.bpf";
  ASSERT_TRUE(fs::exists(filter));
  { std::ofstream(filter, std::ios::trunc) << "garbage"; }
  auto refused = run("velk", "echo ran");
  EXPECT_EQ(refused.stdout_text, "");
  EXPECT_NE(refused.stderr_text.find("confinement could not be applied"), std::string::npos) << refused.stderr_text;
  // The confine program's own exit code comes back through the entering command unchanged.
  EXPECT_EQ(refused.code, 126);
}

using velk::util::testing::read_file;

bool listed_in(const fs::path& procs, pid_t pid) {
  std::istringstream lines(read_file(procs));
  for (std::string line; std::getline(lines, line);) {
    // Whole lines are compared, so 12 does not match a line with 123.
    if (line == std::to_string(pid)) return true;
  }
  return false;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  // The steady clock keeps the wait independent of changes to the system time. The limit is only
  // looked at between calls, so a slow `done` can run past it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last try after the limit, which also means that `done` is called at least once, even with
  // a limit of zero.
  return done();
}

// Memory and processes are bounded by the sandbox's own cgroup: a loop that starts processes stops
// at the limit, a memory hog is killed at its limit, and the sandbox keeps answering afterwards.
TEST_F(Instance, ResourcesAreBoundedByItsCgroup) {
  Options o;
  o.data_dir = dir_.path();
  // Here 256ull << 20 is 256 MiB in bytes and 48 is the number of processes. Both are small enough
  // for the loops below to reach quickly.
  o.limits = ResourceLimits{256ull << 20, 48, 100};
  configure(o);
  // Started explicitly, because the status is read before any command has entered.
  ASSERT_TRUE(ensure_started().has_value());
  Status st = status();
  // An ordinary user may have no cgroup to use, which is a reason to skip. As root the same
  // fallback fails the next check.
  if (::geteuid() != 0 && st.limits == "rlimits") VELK_SKIP_OR_FAIL() << "no cgroup of its own: " << st.limits_note;
  ASSERT_TRUE(st.limits == "v1" || st.limits == "v2" || st.limits == "systemd") << st.limits << ": " << st.limits_note;
  ASSERT_FALSE(st.cgroup_procs.empty());
  EXPECT_EQ(st.bounds, (ResourceLimits{256ull << 20, 48, 100}));

  // Every process of the sandbox is in the cgroup: the first one and each entering command.
  for (const auto& procs : st.cgroup_procs) EXPECT_TRUE(listed_in(procs, st.init_pid)) << procs;
  // The output is redirected so that the sleep left behind does not hold the pipe of run() open.
  // The odd duration 7.25 serves as a mark to find the process by.
  EXPECT_EQ(run("velk", "sleep 7.25 >/dev/null 2>&1 & echo started").stdout_text, "started\n");
  pid_t entered = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Arguments in cmdline end with NUL, so the text needs its length: 6 bytes for sleep and 5 for
    // 7.25 make 11. The literal is split because "\07" would be read as one octal escape. The
    // host's /proc gives the host's process id, the kind the cgroup files list for a reader on the
    // host.
    if (read_file(e.path() / "cmdline") == std::string("sleep\0" "7.25\0", 11)) entered = std::stoi(e.path().filename());
  }
  ASSERT_GT(entered, 0);
  for (const auto& procs : st.cgroup_procs) EXPECT_TRUE(listed_in(procs, entered)) << procs;

  // The shell writes the count itself after each start, with no new process, so /tmp/started keeps
  // the last number reached even when the shell gives up at a failed fork.
  auto forks = run("velk",
                   "n=0; while [ $n -lt 200 ]; do sleep 3 & n=$((n+1)); echo $n > /tmp/started; done; echo all",
                   60s);
  EXPECT_EQ(forks.stdout_text.find("all"), std::string::npos) << "the loop cannot start 200 processes";
  const int started = std::stoi(run("root", "cat /tmp/started").stdout_text);
  EXPECT_GT(started, 5);
  // The sandbox's own processes and the shell count towards the 48 too, so the loop gets fewer.
  EXPECT_LT(started, 48) << "stopped at the limit";

  // The limit's processes end; the sandbox answers again within a generous bound.
  ASSERT_TRUE(wait_until([&] { return run("velk", "echo back").stdout_text == "back\n"; }, 30s, 200ms));

  // 600 << 20 is 629145600 bytes, more than twice the limit. The outer shell outlives python and
  // reports its code: 137 is 128 plus signal 9, the kill.
  auto hog = run("velk", "python3 -c 'x = bytearray(b\"x\") * (600 << 20); print(len(x))'; echo code=$?", 60s);
  EXPECT_EQ(hog.stdout_text.find("629145600"), std::string::npos) << "the hog never holds 600 MiB";
  EXPECT_NE(hog.stdout_text.find("code=137"), std::string::npos) << hog.stdout_text << hog.stderr_text;
  EXPECT_EQ(run("velk", "echo alive").stdout_text, "alive\n");

  // New limits reach the running cgroup.
  set_limits_source([] { return ResourceLimits{512ull << 20, 64, 200}; });
  // The options' own limits are cleared so that the figures of the source are the ones applied.
  o.limits.reset();
  configure(o);
  ASSERT_TRUE(apply_limits().has_value());
  EXPECT_EQ(status().bounds, (ResourceLimits{512ull << 20, 64, 200}));
  std::string pids_max;
  for (const auto& procs : st.cgroup_procs) {
    // With separate v1 hierarchies pids.max lies beside only one of the files, so the others are
    // passed over.
    if (fs::exists(procs.parent_path() / "pids.max")) pids_max = read_file(procs.parent_path() / "pids.max");
  }
  EXPECT_EQ(pids_max, "64\n");
  set_limits_source({});
}

TEST_F(Instance, StopEndsEveryProcessAndTheHomeStays) {
  auto first = run("velk", "echo kept > ~/note; (sleep 300 >/dev/null 2>&1 &) ; echo started");
  EXPECT_EQ(first.stdout_text, "started\n");
  Status st = status();
  ASSERT_TRUE(st.running);
  // Kept from before the stop, since the check below needs the old process id.
  const pid_t init = st.init_pid;
  stop();
  EXPECT_FALSE(is_running());
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_NE(::kill(init, 0), 0) << "the sandbox's first process is gone";
  // This command starts a second instance on the same data folder.
  auto again = run("velk", "cat ~/note; ls /tmp | wc -l");
  EXPECT_EQ(again.stdout_text, "kept\n0\n") << "the home persists, /tmp starts empty";
}

TEST_F(Instance, SingleIdModeKeepsTheUsers) {
  Options o;
  o.data_dir = dir_.path();
  o.id_mode = IdMode::single;
  o.network = false;
  // Replaces the options of SetUp before any command has run, so no stop is needed for the mode to
  // take effect.
  configure(o);
  auto root = run("root", "id -u");
  EXPECT_EQ(root.stdout_text, "0\n") << root.stderr_text;
  auto velk = run("velk", "id -u; echo $HOME; touch ~/x && echo ok");
  EXPECT_EQ(velk.stdout_text, "31337\n/home/velk\nok\n") << velk.stderr_text;
  // Confirms that the forced mode was used, whatever this user could have had otherwise.
  EXPECT_EQ(status().mode, IdMode::single);
}

}  // namespace
}  // namespace velk::runtime::linux_sandbox
