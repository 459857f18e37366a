// The live sync of the sandbox home in the running program: where the sandbox is not the VM, the
// cloud link's start after the first sync does not set Mutagen up and the home travels through
// the sync engine; the daemon is still stopped at exit. (The VM side needs a guest that boots,
// which this computer has not; its set-up is tested against stand-ins in mutagen_test.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/skip.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// Notes every call; never succeeds at anything but stopping.
constexpr const char* kStandIn = R"SH(#!/bin/sh
d=$(dirname "$0")/..
line=""
for a in "$@"; do line="$line$a|"; done
printf '%s\n' "$line" >> "$d/calls"
[ "$1 $2" = "daemon stop" ] && exit 0
echo "stand-in refuses $1" >&2
exit 1
)SH";

class LiveSyncProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    ASSERT_NO_FATAL_FAILURE(make_home("velk-live", true));
    stub_.serve_account();
    stub_.serve_sync();
    stub_.with_account([](auto& a) { a.me = {{"plan", "pro"}, {"email", "ada@example.org"}}; });
    std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
    // Mutagen as if installed, with a daemon folder from an earlier run.
    fs::create_directories(m() / "bin");
    fs::create_directories(m() / "data");
    std::ofstream(m() / "bin" / "mutagen") << kStandIn;
    fs::permissions(m() / "bin" / "mutagen", fs::perms::owner_all);
    std::ofstream(m() / "bin" / "mutagen-agents.tar.gz") << "agents";
    env_.insert(env_.end(), {"VELK_CLOUD_URL=" + stub_.base_url(), "VELK_CLOUD_TIME_PERCENT=1",
                             "VELK_MUTAGEN_DIR=" + m().string(), "VELK_VM_DIR=" + (home_ / "vm").string()});
  }
  fs::path m() const { return home_ / "mutagen"; }
  std::string output() const { return read(stdout_path()) + read(log_path()); }

  testkit::CloudLinkStub stub_;
};

TEST_F(LiveSyncProcess, WithoutTheVmTheHomeGoesThroughTheSyncEngine) {
  const pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  // The runtime is chosen by the start's background tasks.
  ASSERT_TRUE(testing::wait_until([&] {
    return output().find("[VELK][APP] läuft (PID " + std::to_string(pid)) != std::string::npos;
  })) << output();
  EXPECT_EQ(invoke(*page, "sandbox_engine_info")["engine"], "wsl");

  ASSERT_EQ(invoke(*page, "cloud_login"), stub_.base_url() + "/verify");
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*page, "cloud_status")["logged_in"] == true; })) << output();
  ASSERT_EQ(invoke(*page, "cloud_configure", {{"enabled", true}, {"syncHome", true}})["sync_home"], true);
  // The first sync after connecting makes this computer the leader; then the link asks for the
  // live sync, which is not for a sandbox that is not the VM.
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*page, "cloud_status")["leader"] == true; }, std::chrono::seconds(120)))
      << output();

  json state = invoke(*page, "cloud_sync_state");
  bool home_row = false;
  for (const auto& r : state["roots"])
    if (r["root"] == "home") {
      home_row = true;
      EXPECT_EQ(r["error"], "") << r.dump();
      EXPECT_EQ(r["folder"], "/home/velk");
    }
  EXPECT_TRUE(home_row) << "the engine carried the home: " << state.dump();
  EXPECT_EQ(state["live"]["state"], "off") << state.dump();
  EXPECT_EQ(state["live"]["error"], "");
  EXPECT_FALSE(fs::exists(m() / "calls")) << read(m() / "calls");
  EXPECT_FALSE(fs::exists(m() / "id_ed25519")) << "no key for a live sync that does not start";
  EXPECT_EQ(output().find("Mutagen"), std::string::npos) << output();
  EXPECT_TRUE(stub_.requests_to("/api/pc/ssh-key").empty());

  // A second run of sync now still takes the engine's way.
  auto again = testing::post(*page, "/invoke/cloud_sync_now", json::object());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_FALSE(fs::exists(m() / "calls"));

  // At exit the daemon of the earlier run is stopped, with nothing else asked of Mutagen.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(testing::wait_exit(pid, std::chrono::seconds(60)), 0) << output();
  EXPECT_EQ(read(m() / "calls"), "daemon|stop|\n");
}

}  // namespace
}  // namespace velk::app
