#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testkit/skip.hpp"
#include "util/test_tempdir.hpp"

namespace velk::runtime {
namespace {

TEST(Runtime, UserNames) {
  for (const char* ok : {"root", "velk", "_apt", "a", "user-1", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(valid_user_name(ok)) << ok;
  }
  for (const char* bad : {"", "Root", "1abc", "-x", "a b", "a;b", "a'b", "velk\n", "$(id)", "a/b",
                          "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(valid_user_name(bad)) << bad;
  }
}

TEST(Runtime, BadUserNameNeverReachesAProgram) {
  util::Command c = sandbox_command("x'; rm -rf /", {"true"});
  EXPECT_EQ(c.program, "velk-invalid-sandbox-user");
  EXPECT_TRUE(c.args.empty());
}

TEST(Runtime, TestMarkerKeepsTheSandboxShut) {
  util::testing::ScopedEnv marker("VELK_TEST_NO_SANDBOX", "1");
  EXPECT_FALSE(sandbox_installed());
  EXPECT_EQ(sandbox_command("velk", {"true"}).program, kNoSandboxInTests);
  auto run = util::run_with_timeout(sandbox_command("root", {"true"}), std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "Failed to spawn velk-no-sandbox-in-tests: No such file or directory");
}

// The virtual machine's seam answers "not available" until it is built; with a recording seam the
// choice and the command shapes of that runtime show.
class VmRuntime : public ::testing::Test {
 protected:
  void TearDown() override {
    set_vm_active(false);
    set_vm_seam(VmSeam{});
  }
};

// QEMU found, and an accelerator probe that counts its calls and answers `accelerated`.
VmSeam qemu_seam(std::atomic<int>& probes, bool accelerated) {
  VmSeam seam;
  seam.find_qemu = [] { return std::optional<std::string>("/opt/qemu/qemu-system-x86_64"); };
  seam.probe_accelerator = [&probes, accelerated] {
    ++probes;
    return accelerated;
  };
  return seam;
}

TEST_F(VmRuntime, ChoiceFollowsTheSetting) {
  std::atomic<int> probes{0};
  set_vm_seam(qemu_seam(probes, false));
  EXPECT_EQ(select_kind("qemu"), "qemu") << "QEMU present: the VM without an accelerator test";
  EXPECT_EQ(probes.load(), 0);
  EXPECT_TRUE(vm_active());
  EXPECT_EQ(kind_label(), "VM");
  EXPECT_TRUE(kind_chosen());
  EXPECT_EQ(select_kind("wsl"), "wsl");
  EXPECT_EQ(kind_label(), "bubblewrap");

  set_vm_seam(VmSeam{});
  EXPECT_EQ(select_kind("qemu"), "wsl") << "no QEMU: the Linux sandbox";
  EXPECT_EQ(select_kind("auto"), "wsl");
  EXPECT_EQ(select_kind("anything"), "wsl");

  VmSeam image;
  image.vm_image_present = [] { return true; };
  set_vm_seam(image);
  EXPECT_EQ(select_kind("auto"), "qemu") << "an installed VM image is used";
}

// On a computer with QEMU and an accelerator, the automatic choice stays on the Linux sandbox
// wherever bubblewrap is, as a user's program has it; and a test that switched the sandbox off
// starts no machine in its place either: texts name bubblewrap, never a VM that does not run.
TEST_F(VmRuntime, WithQemuAndAnAcceleratorTheChoiceStaysOnTheLinuxSandbox) {
  if (!sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  std::atomic<int> probes{0};
  set_vm_seam(qemu_seam(probes, true));
  EXPECT_EQ(select_kind("auto"), "wsl") << "bubblewrap is there: the sandbox is on";
  EXPECT_EQ(kind_label(), "bubblewrap");
  {
    util::testing::ScopedEnv marker("VELK_TEST_NO_SANDBOX", "1");
    EXPECT_EQ(select_kind("auto"), "wsl") << "the sandbox switched off";
    EXPECT_EQ(kind_label(), "bubblewrap");
  }
  EXPECT_EQ(probes.load(), 0);
}

TEST_F(VmRuntime, CommandShapesAndLostConnections) {
  VmSeam seam;
  seam.ssh_command = [](std::string_view user, const std::vector<std::string>& argv) {
    util::Command c{"ssh", {std::string(user)}, {}, {}};
    c.args.insert(c.args.end(), argv.begin(), argv.end());
    return c;
  };
  set_vm_seam(seam);
  const std::string kex = "kex_exchange_identification: read: Connection reset by peer";
  EXPECT_FALSE(is_connection_lost(kex)) << "not in the Linux sandbox";
  set_vm_active(true);
  EXPECT_TRUE(is_connection_lost(kex));
  EXPECT_FALSE(is_connection_lost("permission denied"));
  auto with_limit = sandbox_command_with_timeout("root", std::chrono::seconds(30));
  EXPECT_EQ(with_limit.args, (std::vector<std::string>{"root", "timeout", "-k", "5", "32", "/bin/sh", "-s"}));
  auto without = sandbox_command_with_timeout("velk", std::nullopt);
  EXPECT_EQ(without.args, (std::vector<std::string>{"velk", "/bin/sh", "-s"}));
  EXPECT_FALSE(import_or_create("/x.tar", "/tmp").has_value());
  EXPECT_EQ(import_or_create("/x.tar", "/tmp").error(), "The sandbox VM needs the prebuilt image.");
}

TEST(Runtime, NvencOnlyWithTheWindowsLibrary) {
  util::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "System32");
  util::testing::ScopedEnv root("SystemRoot", dir.path().string());
  EXPECT_FALSE(has_nvenc());
  std::filesystem::create_directories(dir.path() / "System32" / "nvEncodeAPI64.dll");
  EXPECT_FALSE(has_nvenc()) << "a folder does not count";
}

}  // namespace
}  // namespace velk::runtime
