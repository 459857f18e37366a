// What the session keeps beside itself: the hold of a task while the cloud is away, and the
// update check after the link took the lead.
#include "cloud_link/supervise.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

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

// The reconnect loop against a stub cloud that notes the time of every session attempt and refuses
// the first `refused` of them.
class CloudReconnect : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  CloudReconnect() : url_("VELK_CLOUD_URL", stub.base_url()) { stub.serve_account(); }
  ~CloudReconnect() override {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }

  void run(Timing t, std::size_t refused) {
    stub.ws_route("/api/pc/ws", [this, refused](const testkit::RecordedRequest&) -> std::optional<testkit::Reply> {
      std::lock_guard l(lock);
      tries.push_back(Clock::now());
      if (tries.size() > refused) return std::nullopt;
      testkit::Reply busy;
      busy.status = 503;
      return busy;
    });
    link = new_link(testing::config_in(tmp.path()), t, testing::vault_in(tmp.path()));
    change_config(*link, [&](CloudConfig& c) {
      c.token = stub.account().token;
      c.enabled = true;
    });
    loop = std::jthread([l = link](std::stop_token stop) { reconnect_loop(l, stop); });
  }
  void stop() {
    loop.request_stop();
    loop.join();
  }
  std::vector<Clock::time_point> attempts() {
    std::lock_guard l(lock);
    return tries;
  }

  testkit::CloudLinkStub stub;
  util::testing::TempDir tmp;
  std::shared_ptr<CloudLink> link;

 private:
  util::testing::ScopedEnv url_;
  std::mutex lock;
  std::vector<Clock::time_point> tries;
  std::jthread loop;
};

// A cloud that keeps refusing the session: the waits between tries double from the start value
// up to the cap (each wait is at least its value; a loaded machine only makes it longer).
TEST_F(CloudReconnect, WaitsDoubleUpToTheCap) {
  using namespace std::chrono;
  Timing t;
  t.backoff_start = milliseconds(40);
  t.backoff_cap = milliseconds(160);
  run(t, 1000);
  ASSERT_TRUE(testkit::wait_for([&] { return attempts().size() >= 6; }, seconds(30)));
  stop();
  const auto tries = attempts();
  const milliseconds expected[] = {milliseconds(40), milliseconds(80), milliseconds(160), milliseconds(160), milliseconds(160)};
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_GE(duration_cast<milliseconds>(tries[i + 1] - tries[i]), expected[i]) << "wait " << i;
  EXPECT_FALSE(status_copy(*link).connected);
  EXPECT_FALSE(status_copy(*link).last_error.empty());
}

// The cloud vanishes while frames are still being written (its reads stopped, then a reset): the
// write fails before the read learns of the end, and the session counts as failed: it is logged,
// and the next try waits the grown delay instead of starting over.
TEST_F(CloudReconnect, AFailedSendEndsTheSessionAsAFailureAndKeepsTheDelay) {
  using namespace std::chrono;
  Timing t;
  t.backoff_start = milliseconds(300);
  t.backoff_cap = seconds(10);
  ::testing::internal::CaptureStderr();
  run(t, 1);  // the first try is refused, so the delay has grown once
  auto peer = stub.wait_peer("/api/pc/ws");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_message("hello"));

  // Far more than the socket buffers hold: the writer ends up waiting for room, and what waits
  // unread stops growing.
  peer->hold_reads();
  for (int i = 0; i < 48; ++i) send_to_session(*link, std::string(1u << 20, 'x'));
  std::size_t last = 0;
  ASSERT_TRUE(testkit::wait_for(
      [&] {
        const std::size_t now = peer->unread_bytes();
        const bool full = now > (16u << 10) && now == last;
        last = now;
        if (!full) std::this_thread::sleep_for(milliseconds(100));
        return full;
      },
      seconds(30)));
  const auto cut = steady_clock::now();
  peer->abort();

  auto second = stub.wait_peer("/api/pc/ws", 1, seconds(30));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second);
  stop();
  EXPECT_NE(log.find("[VELK][CLOUD] send failed: "), std::string::npos) << log;
  const auto tries = attempts();
  ASSERT_GE(tries.size(), 3u);
  // 300 ms after the refusal, then 600 ms: a session counted as ended well would wait 300 ms again.
  EXPECT_GE(duration_cast<milliseconds>(tries[2] - cut), milliseconds(600));
}

// While this computer leads, the cloud's acknowledgements of the pulses keep a running task going;
// when they stop for longer than the limit the task is held, and the next acknowledgement of the
// epoch in effect lets it go on here.
TEST(CloudPulses, MissingAcknowledgementsHoldTheTaskAndTheNextOneResumesIt) {
  using namespace std::chrono;
  testkit::CloudLinkStub stub;
  stub.serve_account();
  util::testing::ScopedEnv url("VELK_CLOUD_URL", stub.base_url());
  util::testing::TempDir tmp;
  Timing t;
  t.pulse = milliseconds(50);
  t.ack_limit = seconds(2);
  auto link = new_link(testing::config_in(tmp.path()), t, testing::vault_in(tmp.path()));
  link->app = true;
  change_config(*link, [&](CloudConfig& c) {
    c.token = stub.account().token;
    c.enabled = true;
  });
  change_status(*link, [](CloudStatus& s) { s.plan = "pro"; });
  link->services.sync_roots = [](CloudLink&) -> std::expected<void, std::string> { return {}; };
  link->services.agent_busy = [] { return true; };
  std::mutex lock;
  std::vector<bool> holds;
  link->services.set_hold = [&](bool held) {
    std::lock_guard l(lock);
    holds.push_back(held);
  };
  auto held = [&] {
    std::lock_guard l(lock);
    return holds;
  };

  ::testing::internal::CaptureStderr();
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return session_loop(link, stop.get_token()); });
  auto peer = stub.wait_peer("/api/pc/ws");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_message("hello"));
  ASSERT_TRUE(peer->wait([&] { return status_copy(*link).leader; }));

  // The cloud answers every pulse for longer than the limit: nothing is held.
  std::size_t acked = 0;
  auto ack_new_pulses = [&] {
    const auto pulses = peer->messages_of("pulse");
    for (; acked < pulses.size(); ++acked) peer->send_json({{"type", "pulse_ack"}, {"epoch", pulses[acked]["epoch"]}});
  };
  const auto acking_until = steady_clock::now() + t.ack_limit + milliseconds(1000);
  while (steady_clock::now() < acking_until) {
    ack_new_pulses();
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(held().empty());

  // The acknowledgements stop: the task is held once, however many pulses go unanswered.
  ASSERT_TRUE(peer->wait([&] { return !held().empty(); }, seconds(30)));
  const std::size_t pulses_then = peer->messages_of("pulse").size();
  ASSERT_TRUE(peer->wait_message("pulse", pulses_then + 5));
  EXPECT_EQ(held(), std::vector<bool>{true});

  // The cloud is back and acknowledges the epoch in effect: the task goes on here.
  ack_new_pulses();
  ASSERT_TRUE(peer->wait([&] { return held().size() == 2; }));
  EXPECT_EQ(held(), (std::vector<bool>{true, false}));
  stop.request_stop();
  ASSERT_EQ(running.wait_for(seconds(20)), std::future_status::ready);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[VELK][CLOUD] Aufgabe angehalten (keine Bestätigung vom Server): wartet, wer weitermacht"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[VELK][CLOUD] Server wieder da: Aufgabe geht hier weiter"), std::string::npos) << log;
}

}  // namespace
}  // namespace velk::cloud_link
