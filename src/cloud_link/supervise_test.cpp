// What the session keeps beside itself: the hold of a task while the cloud is away, and the
// update check after the link took the lead.
#include "cloud_link/supervise.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "cloud_link/remote.hpp"
#include "cloud_link/session.hpp"
#include "cloud_link/test_support.hpp"
#include "testkit/child_process.hpp"
#include "testkit/cloud_stub.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

class CloudSupervise : public ::testing::Test {
 protected:
  CloudSupervise() {
    link = new_link(testing::config_in(tmp.path()), Timing{}, testing::vault_in(tmp.path()));
    link->app = true;
    change_config(*link, [](CloudConfig& c) {
      c.token = "tok-1";
      c.enabled = true;
    });
    change_status(*link, [](CloudStatus& s) { s.plan = "pro"; });
    link->services.agent_busy = [this] { return busy; };
    link->services.set_hold = [this](bool held) { holds.push_back(held); };
  }

  util::testing::TempDir tmp;
  std::shared_ptr<CloudLink> link;
  bool busy = true;
  std::vector<bool> holds;
};

TEST_F(CloudSupervise, AHoldReachesTheAgentOnceAndTheResumeLiftsIt) {
  hold_for_cloud(*link, "Verbindung weg");
  hold_for_cloud(*link, "keine Bestätigung vom Server");  // already held
  EXPECT_EQ(holds, (std::vector<bool>{true}));
  resume_here(*link);
  resume_here(*link);  // nothing held any more
  EXPECT_EQ(holds, (std::vector<bool>{true, false}));

  // Nothing to hold: no task running, the free plan, no window.
  struct Case {
    bool busy;
    std::string plan;
    bool app;
  };
  for (const Case& c : {Case{false, "pro", true}, Case{true, "free", true}, Case{true, "pro", false}}) {
    busy = c.busy;
    change_status(*link, [&](CloudStatus& s) { s.plan = c.plan; });
    link->app = c.app;
    hold_for_cloud(*link, "Verbindung weg");
    EXPECT_EQ(holds.size(), 2u) << c.plan << c.busy << c.app;
  }
}

TEST_F(CloudSupervise, AfterTheCatchUpTheLinkLeadsAndChecksForUpdatesOncePerHour) {
  int synced = 0, checks = 0;
  link->services.sync_roots = [&](CloudLink&) -> std::expected<void, std::string> {
    ++synced;
    return {};
  };
  link->services.check_update = [&]() -> std::optional<std::string> {
    ++checks;
    return "9.9.9";
  };
  auto sender = std::make_shared<Outbox>();
  Cancel cancel;
  ::testing::internal::CaptureStderr();
  after_connect(link, sender, cancel, {});
  after_connect(link, sender, cancel, {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(synced, 2);
  EXPECT_TRUE(status_copy(*link).leader);
  EXPECT_EQ(checks, 1);
  EXPECT_NE(log.find("[VELK][CLOUD] Neue Version nach dem Wiederverbinden: 9.9.9"), std::string::npos) << log;
  const auto frames = sender->take_all();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(frames[0]), (nlohmann::json{{"type", "synced"}, {"ok", true}, {"error", ""}}));

  // With the setting off there is no check at all.
  auto s = link->vault->read();
  s.auto_update_check = false;
  ASSERT_TRUE(link->vault->write(s));
  {
    std::lock_guard lock(link->version_lock);
    link->last_version_check.reset();
  }
  after_connect(link, sender, cancel, {});
  EXPECT_EQ(checks, 1);
}

// A cloud that keeps refusing the session: the waits between tries double from the start value
// up to the cap (each wait is at least its value; a loaded machine only makes it longer).
TEST(CloudReconnect, WaitsDoubleUpToTheCap) {
  using namespace std::chrono;
  testkit::CloudLinkStub stub;
  stub.serve_account();
  std::mutex lock;
  std::vector<steady_clock::time_point> tries;
  stub.ws_route("/api/pc/ws", [&](const testkit::RecordedRequest&) -> std::optional<testkit::Reply> {
    std::lock_guard l(lock);
    tries.push_back(steady_clock::now());
    testkit::Reply busy;
    busy.status = 503;
    return busy;
  });
  util::testing::ScopedEnv url("VELK_CLOUD_URL", stub.base_url());
  util::testing::TempDir tmp;
  Timing t;
  t.backoff_start = milliseconds(40);
  t.backoff_cap = milliseconds(160);
  auto link = new_link(testing::config_in(tmp.path()), t, testing::vault_in(tmp.path()));
  change_config(*link, [&](CloudConfig& c) {
    c.token = stub.account().token;
    c.enabled = true;
  });
  std::jthread loop([link](std::stop_token stop) { reconnect_loop(link, stop); });
  ASSERT_TRUE(testkit::wait_for([&] {
    std::lock_guard l(lock);
    return tries.size() >= 6;
  }, seconds(30)));
  loop.request_stop();
  loop.join();
  std::lock_guard l(lock);
  const milliseconds expected[] = {milliseconds(40), milliseconds(80), milliseconds(160), milliseconds(160), milliseconds(160)};
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_GE(duration_cast<milliseconds>(tries[i + 1] - tries[i]), expected[i]) << "wait " << i;
  EXPECT_FALSE(status_copy(*link).connected);
  EXPECT_FALSE(status_copy(*link).last_error.empty());
}

}  // namespace
}  // namespace velk::cloud_link
