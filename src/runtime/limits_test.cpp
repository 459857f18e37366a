#include "runtime/limits.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "util/process.hpp"
#include "util/test_tempdir.hpp"

namespace velk::runtime::linux_sandbox {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

TEST(SandboxLimits, DefaultsFollowTheUsersChoice) {
  util::testing::ScopedEnv tasks("VELK_SANDBOX_TASKS", "");
  struct Case {
    std::uint32_t memory_gb, processors;
    ResourceLimits expected;
  };
  const std::uint64_t total = 16ull << 30;
  const Case cases[] = {
      {0, 0, {8ull << 30, kDefaultTasks, 800}},  // half the memory, every processor
      {4, 2, {4ull << 30, kDefaultTasks, 200}},
      {0, 1, {8ull << 30, kDefaultTasks, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limits_for(c.memory_gb, c.processors, total, 8), c.expected) << c.memory_gb << " " << c.processors;
  }
  EXPECT_EQ(limits_for(0, 0, total, 0).cpu_percent, 100u) << "at least one processor";
  util::testing::ScopedEnv set("VELK_SANDBOX_TASKS", "64");
  EXPECT_EQ(limits_for(0, 0, total, 8).tasks, 64u);
  util::testing::ScopedEnv bad("VELK_SANDBOX_TASKS", "lots");
  EXPECT_EQ(limits_for(0, 0, total, 8).tasks, kDefaultTasks) << "a value that is no number is passed over";
}

TEST(SandboxLimits, ControllerSettings) {
  const ResourceLimits l{256ull << 20, 48, 150};
  EXPECT_EQ(v1_settings("memory", l),
            (Settings{{"memory.limit_in_bytes", "268435456"}, {"memory.memsw.limit_in_bytes", "268435456"}}));
  EXPECT_EQ(v1_settings("pids", l), (Settings{{"pids.max", "48"}}));
  EXPECT_EQ(v1_settings("cpu", l), (Settings{{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "150000"}}));
  EXPECT_EQ(v2_settings(l), (Settings{{"memory.max", "268435456"}, {"memory.swap.max", "0"}, {"pids.max", "48"},
                                      {"cpu.max", "150000 100000"}}));
  // No bound: the values that lift an earlier one, so a running cgroup can be widened again.
  const ResourceLimits none{};
  EXPECT_EQ(v1_settings("memory", none), (Settings{{"memory.limit_in_bytes", "-1"}, {"memory.memsw.limit_in_bytes", "-1"}}));
  EXPECT_EQ(v1_settings("pids", none), (Settings{{"pids.max", "max"}}));
  EXPECT_EQ(v1_settings("cpu", none), (Settings{{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "-1"}}));
  EXPECT_EQ(v2_settings(none), (Settings{{"memory.max", "max"}, {"memory.swap.max", "max"}, {"pids.max", "max"},
                                         {"cpu.max", "max 100000"}}));
  EXPECT_EQ(rlimit_args(l), (std::vector<std::string>{"--nproc=48", "--data=268435456"}));
  EXPECT_TRUE(rlimit_args(none).empty());
}

TEST(SandboxLimits, CgroupFilesAreRead) {
  auto lines = parse_cgroup_file("9:name=systemd:/\n4:memory:/process_api/abc\n1:cpu,cpuacct:/\n0::/user.slice\nbroken\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].controllers, "memory");
  EXPECT_EQ(lines[1].path, "/process_api/abc");
  EXPECT_EQ(lines[2].controllers, "cpu,cpuacct");
  EXPECT_EQ(lines[3].controllers, "");
  EXPECT_EQ(lines[3].path, "/user.slice");

  const std::string mountinfo =
      "30 25 0:26 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
      "31 30 0:27 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "32 30 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "33 30 0:29 /nested /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n"
      "34 30 0:30 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(v1_mount_point(mountinfo, "cpu"), "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(v1_mount_point(mountinfo, "memory"), "/sys/fs/cgroup/memory");
  EXPECT_EQ(v1_mount_point(mountinfo, "pids"), "") << "a hierarchy mounted from below its root is not ours to use";
  EXPECT_EQ(v1_mount_point(mountinfo, "cpuacct"), "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(v1_mount_point(mountinfo, "blkio"), "");
}

TEST(SandboxLimits, NoLimitsMakeNoCgroup) {
  Cgroup c = make_cgroup(ResourceLimits{}, "velk-sandbox-test-none");
  EXPECT_EQ(c.kind, "none");
  EXPECT_TRUE(c.procs().empty());
  EXPECT_FALSE(update_cgroup(c, ResourceLimits{1, 1, 1}).has_value()) << "nothing to write new limits into";
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::testing::read_file;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A process id that certainly belongs to no process: a child of ours that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A cgroup tree and process files of the test's own: the program's decisions and writes without
// touching this machine's cgroups.
class FakeCgroupHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.root = dir_.path() / "cgroup";
    host_.proc = dir_.path() / "proc";
    host_.systemd_marker = dir_.path() / "run-systemd-system";
    host_.euid = 0;
    host_.scope_limit = 5s;
    fs::create_directories(host_.root);
  }
  util::testing::TempDir dir_;
  CgroupHost host_;
  const ResourceLimits limits_{512ull << 20, 64, 200};
};

// Unified hierarchy, no systemd, the program as root: a folder of its own below the root with the
// controllers enabled, the limits written, and every entering process in its process list.
TEST_F(FakeCgroupHost, V2DelegationWritesTheLimitsAndTheProcessList) {
  put(host_.proc / "self" / "cgroup", "0::/\n");
  put(host_.root / "cgroup.subtree_control", "memory pids\n");
  const std::string stale = fmt::format("velk-sandbox-{}-1", ended_pid());
  fs::create_directories(host_.root / stale);
  fs::create_directories(host_.root / "velk-sandbox-1-1");  // its owner (pid 1) lives

  Cgroup c = make_cgroup(limits_, "velk-sandbox-test-v2", host_);
  ASSERT_EQ(c.kind, "v2") << c.note;
  const fs::path dir = host_.root / "velk-sandbox-test-v2";
  ASSERT_EQ(c.dirs.size(), 1u);
  EXPECT_EQ(c.dirs[0].first, dir);
  EXPECT_EQ(read_file(host_.root / "cgroup.subtree_control"), "+cpu") << "only the controller that was missing";
  EXPECT_FALSE(fs::exists(host_.root / stale)) << "a crashed run's empty folder goes";
  EXPECT_TRUE(fs::exists(host_.root / "velk-sandbox-1-1")) << "a living program's folder stays";
  const std::pair<const char*, const char*> written[] = {
      {"memory.max", "536870912"}, {"memory.swap.max", "0"}, {"pids.max", "64"}, {"cpu.max", "200000 100000"}};
  for (const auto& [file, value] : written) EXPECT_EQ(read_file(dir / file), value) << file;
  EXPECT_EQ(c.procs(), (std::vector<fs::path>{dir / "cgroup.procs"}));

  // An entering process writes its own id into the list before it becomes the command.
  auto out = util::run_with_timeout(bounded(c, util::Command{"/bin/sh", {"-c", "echo $$"}, {}, {}}), std::nullopt, 30s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read_file(dir / "cgroup.procs"), out->stdout_text);

  // New limits are written in place; no bound lifts the old one.
  ASSERT_TRUE(update_cgroup(c, ResourceLimits{1ull << 30, 0, 100}));
  EXPECT_EQ(read_file(dir / "memory.max"), "1073741824");
  EXPECT_EQ(read_file(dir / "pids.max"), "max");
  EXPECT_EQ(read_file(dir / "cpu.max"), "100000 100000");
  EXPECT_EQ(c.limits, (ResourceLimits{1ull << 30, 0, 100}));
}

// Where no cgroup can be had the sandbox falls back to rlimits, and says why.
TEST_F(FakeCgroupHost, WithoutACgroupOfItsOwnTheRlimitsBound) {
  put(host_.proc / "self" / "cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n");
  struct Case {
    uid_t euid;
    bool subtree_writable;
    std::string note;
  };
  const Case cases[] = {
      {1000, true, "no cgroup of this program's own (cgroup v2 without systemd)"},
      {0, false, "cannot write +memory to " + (host_.root / "cgroup.subtree_control").string()},
  };
  for (const auto& k : cases) {
    host_.euid = k.euid;
    fs::remove_all(host_.root / "cgroup.subtree_control");
    if (!k.subtree_writable) fs::create_directories(host_.root / "cgroup.subtree_control");
    Cgroup c = make_cgroup(limits_, "velk-sandbox-test-rl", host_);
    EXPECT_EQ(c.kind, "rlimits") << k.euid;
    EXPECT_EQ(c.note, k.note);
    EXPECT_EQ(c.limits, limits_);
    EXPECT_TRUE(c.dirs.empty());
    EXPECT_FALSE(fs::exists(host_.root / "velk-sandbox-test-rl"));
    EXPECT_EQ(bounded(c, util::Command{"id", {}, {}, {}}).program, "prlimit");
    EXPECT_FALSE(update_cgroup(c, limits_)) << "rlimits take new values at the next start";
  }
}

// cgroup v1: a folder per controller below the program's own cgroup of that hierarchy; a missing
// controller is noted and the others still bound.
TEST_F(FakeCgroupHost, V1HierarchiesGetAFolderPerController) {
  put(host_.proc / "self" / "cgroup", "12:memory:/user/me\n11:pids:/user/me\n1:name=systemd:/user/me\n");
  const std::string r = host_.root.string();
  put(host_.proc / "self" / "mountinfo",
      fmt::format("32 30 0:28 / {0}/memory rw - cgroup cgroup rw,memory\n33 30 0:29 / {0}/pids rw - cgroup cgroup rw,pids\n", r));
  fs::create_directories(host_.root / "memory" / "user" / "me");
  fs::create_directories(host_.root / "pids" / "user" / "me");
  Cgroup c = make_cgroup(limits_, "velk-sandbox-test-v1", host_);
  ASSERT_EQ(c.kind, "v1") << c.note;
  EXPECT_EQ(c.note, "no cpu controller");
  const fs::path memory = host_.root / "memory" / "user" / "me" / "velk-sandbox-test-v1";
  const fs::path pids = host_.root / "pids" / "user" / "me" / "velk-sandbox-test-v1";
  EXPECT_EQ(c.procs(), (std::vector<fs::path>{memory / "cgroup.procs", pids / "cgroup.procs"}));
  EXPECT_EQ(read_file(memory / "memory.limit_in_bytes"), "536870912");
  EXPECT_FALSE(fs::exists(memory / "memory.memsw.limit_in_bytes")) << "swap accounting is bounded only where it exists";
  EXPECT_EQ(read_file(pids / "pids.max"), "64");
}

// Where systemd manages the cgroups it makes a scope with the limits and delegates it; a keeper
// process holds the scope, whose folder comes from the keeper's own cgroup line.
TEST_F(FakeCgroupHost, SystemdDelegatesAScope) {
  put(host_.proc / "self" / "cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n");
  put(host_.systemd_marker / "x", "");
  const fs::path args = dir_.path() / "args";
  // Stands in for systemd-run: records its arguments and, as the scope it was asked for, writes
  // the keeper's cgroup line where the program reads it.
  auto fake = [&](const std::string& body) {
    const fs::path script = dir_.path() / "systemd-run";
    put(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\n" + body);
    fs::permissions(script, fs::perms::owner_all);
    host_.systemd_run = script.string();
  };
  fake("for a; do case $a in --unit=*) u=${a#--unit=};; esac; done\nmkdir -p '" + host_.proc.string() +
       "'/$$\nprintf '0::/user.slice/user-1000.slice/user@1000.service/%s.scope\\n' \"$u\" > '" + host_.proc.string() +
       "'/$$/cgroup\nexec sleep 60\n");
  struct Case {
    uid_t euid;
    std::string first_args;
  };
  for (const Case& k : {Case{1000, "--user\n--scope\n"}, Case{0, "--scope\n"}}) {
    host_.euid = k.euid;
    Cgroup c = make_cgroup(limits_, "velk-sandbox-test-sd", host_);
    ASSERT_EQ(c.kind, "systemd") << c.note;
    ASSERT_GT(c.keeper, 0);
    EXPECT_EQ(c.procs(), (std::vector<fs::path>{host_.root / "user.slice" / "user-1000.slice" / "user@1000.service" /
                                                "velk-sandbox-test-sd.scope" / "cgroup.procs"}));
    EXPECT_EQ(read_file(args), k.first_args +
                                   "--quiet\n--collect\n-p\nDelegate=yes\n--unit=velk-sandbox-test-sd\n-p\n"
                                   "MemoryMax=536870912\n-p\nMemorySwapMax=0\n-p\nTasksMax=64\n-p\nCPUQuota=200%\n--\n"
                                   "sleep\ninfinity\n");
    EXPECT_FALSE(update_cgroup(c, limits_)) << "systemd's limits take new values at the next start";
    const pid_t keeper = c.keeper;
    remove_cgroup(c);
    EXPECT_EQ(c.keeper, -1);
    EXPECT_TRUE(c.dirs.empty());
    EXPECT_NE(::kill(keeper, 0), 0) << "the keeper ended with the cgroup";
  }
  // A systemd-run that fails, or makes no scope in time, leaves the rlimits.
  host_.euid = 1000;
  host_.scope_limit = 300ms;
  const std::pair<const char*, const char*> failures[] = {{"exit 1\n", "systemd-run ended"},
                                                          {"exec sleep 60\n", "systemd did not make the scope"}};
  for (const auto& [body, note] : failures) {
    fake(body);
    Cgroup c = make_cgroup(limits_, "velk-sandbox-test-sd", host_);
    EXPECT_EQ(c.kind, "rlimits");
    EXPECT_EQ(c.note, note);
  }
}

}  // namespace
}  // namespace velk::runtime::linux_sandbox
