// The live sync in the program's wiring: when a sync-now run leaves the home to the live session,
// and when the cloud link's start reaches the set-up at all.
#include "commands/live_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "cloud_link/link.hpp"
#include "cloud_link/test_support.hpp"
#include "mutagen/mutagen.hpp"
#include "util/tasks.hpp"
#include "util/test_tempdir.hpp"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LiveSyncWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "m" / "bin");
    std::ofstream(dir_.path() / "m" / "bin" / "mutagen") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_.path() / "m" / "bin" / "mutagen", fs::perms::owner_all);
    std::ofstream(dir_.path() / "m" / "bin" / "mutagen-agents.tar.gz") << "agents";
    mutagen::Hooks h;
    h.local_mode = [this] { return local_.load(); };
    h.vm_active = [this] { return vm_.load(); };
    // The set-up ends at the VM's start: far enough to show it ran.
    h.start_vm = [this]() -> std::expected<void, std::string> {
      ++vm_starts_;
      return std::unexpected(std::string("the test's VM stops here"));
    };
    mutagen::set_hooks(h);
    mutagen::live_flag().store(false);
  }
  void TearDown() override {
    mutagen::set_hooks(mutagen::Hooks{});
    mutagen::live_flag().store(false);
  }

  util::testing::TempDir dir_;
  util::testing::ScopedEnv mdir_{"VELK_MUTAGEN_DIR", (dir_.path() / "m").string()};
  std::atomic<bool> local_{false};
  std::atomic<bool> vm_{true};
  std::atomic<int> vm_starts_{0};
};

TEST_F(LiveSyncWiring, TheHomeGoesLiveOnlyWhileTheSessionRunsInTheVm) {
  struct Case {
    bool sync_home, sandbox, flag, vm, local;
    HomeSync expected;
  };
  const std::vector<Case> cases = {
      {false, true, true, true, false, HomeSync::off},
      {true, true, false, true, false, HomeSync::engine},
      // The VM is not running: the engine carries the home, whatever the flag says.
      {true, true, true, false, false, HomeSync::engine},
      {true, true, true, true, true, HomeSync::engine},
      {true, true, true, true, false, HomeSync::live},
      {true, false, false, false, false, HomeSync::off},
  };
  for (const auto& c : cases) {
    mutagen::live_flag().store(c.flag);
    vm_ = c.vm;
    local_ = c.local;
    EXPECT_EQ(home_sync_choice(c.sync_home, c.sandbox), c.expected)
        << c.sync_home << c.sandbox << c.flag << c.vm << c.local;
  }
  // Without Mutagen in its folder the session cannot be live either.
  mutagen::live_flag().store(true);
  vm_ = true;
  local_ = false;
  fs::remove(dir_.path() / "m" / "bin" / "mutagen-agents.tar.gz");
  EXPECT_EQ(home_sync_choice(true, true), HomeSync::engine);
}

TEST_F(LiveSyncWiring, TheCloudLinksServicesStartAndPauseTheSession) {
  auto link = cloud_link::new_link(cloud_link::testing::config_in(dir_.path()));
  bind_live_sync(*link);
  ASSERT_TRUE(link->services.start_live_sync);
  ASSERT_TRUE(link->services.pause_live_sync);
  const auto before = mutagen::status();

  // The sandbox is not the VM: no set-up starts.
  // A start that goes ahead does so on a task of its own: once every task has ended, none did.
  vm_ = false;
  link->services.start_live_sync({"http://127.0.0.1:9", "tok"});
  ASSERT_TRUE(util::wait_all(std::chrono::seconds(60)));
  EXPECT_EQ(vm_starts_.load(), 0);
  EXPECT_EQ(mutagen::status().at, before.at);
  local_ = true;
  vm_ = true;
  link->services.start_live_sync({"http://127.0.0.1:9", "tok"});
  ASSERT_TRUE(util::wait_all(std::chrono::seconds(60)));
  EXPECT_EQ(vm_starts_.load(), 0);

  // The VM runs: the set-up runs in the background up to the VM's start.
  local_ = false;
  link->services.start_live_sync({"http://127.0.0.1:9", "tok"});
  for (int i = 0; i < 200 && mutagen::status().error.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(vm_starts_.load(), 1);
  EXPECT_EQ(mutagen::status().error, "the test's VM stops here");

  // Pausing a session that does not run here asks nothing of Mutagen and succeeds.
  mutagen::live_flag().store(false);
  EXPECT_TRUE(link->services.pause_live_sync());
  EXPECT_EQ(mutagen::status().state, "failed");
  // A live one is paused, and stops counting as live.
  mutagen::live_flag().store(true);
  EXPECT_TRUE(link->services.pause_live_sync());
  EXPECT_FALSE(mutagen::live_flag().load());
  EXPECT_EQ(mutagen::status().state, "paused");
}

TEST_F(LiveSyncWiring, AFailedFlushHandsTheHomeToTheEngineInTheSameRun) {
  std::ofstream(dir_.path() / "m" / "bin" / "mutagen")
      << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/../calls\"\necho '  no such session  ' >&2\nexit 1\n";
  mutagen::live_flag().store(true);
  ASSERT_EQ(home_sync_choice(true, true), HomeSync::live);
  // A run decides the home first, by flushing the session; the flush fails, so this same run
  // carries the home through the engine.
  EXPECT_EQ(home_for_run(true, true), HomeSync::engine);
  std::ifstream calls(dir_.path() / "m" / "calls");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "sync flush velk-home");
  EXPECT_FALSE(mutagen::live_flag().load());
  EXPECT_EQ(mutagen::status().state, "failed");
  EXPECT_EQ(mutagen::status().error, "mutagen sync: no such session");
  EXPECT_EQ(home_sync_choice(true, true), HomeSync::engine);
  // Without a sandbox there is nothing for the engine to carry.
  mutagen::live_flag().store(true);
  EXPECT_EQ(home_for_run(true, false), HomeSync::off);
}

}  // namespace
}  // namespace velk::commands
