#include "runtime/limits.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velk::runtime::linux_sandbox
