#include "cloud_link/mirror.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "cloud_link/test_support.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

TEST(CloudMirror, PassesOnWhatAPhoneFollowsAndNothingElse) {
  util::testing::TempDir tmp;
  auto link = new_link(testing::config_in(tmp.path()));
  auto out = std::make_shared<Outbox>();
  link->outbox = out;
  struct Case {
    const char* name;
    nlohmann::json payload;
    const char* type;  // the message that goes out; empty: none
  };
  const Case cases[] = {
      {"agent-event", {{"kind", "token"}, {"data", "Hel"}}, "agent"},
      {"desktop-event", {{"kind", "pointer"}, {"x", 4}}, "desktop"},
      {"desktop-event", {{"kind", "frame"}}, ""},
      {"desktop-event", {{"x", 1}}, ""},
      {"code-event", {{"kind", "turn"}}, "code"},
      {"code-event", {{"kind", "term"}, {"data", "secret output"}}, ""},
      {"settings-changed", {{"theme", "dark"}}, ""},
      {"cloud-event", {{"kind", "status"}}, ""},
  };
  for (const auto& k : cases) {
    forward_app_event(*link, k.name, k.payload);
    auto frames = out->take_all();
    if (std::string(k.type).empty()) {
      EXPECT_TRUE(frames.empty()) << k.name << " " << k.payload;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << k.name;
    auto m = nlohmann::json::parse(frames.front());
    EXPECT_EQ(m["type"], k.type);
    EXPECT_EQ(m["event"], k.payload);
  }

  // A finished task wakes the session (its sync); a running one does not.
  EXPECT_FALSE(link->wake_session.take());
  forward_app_event(*link, "agent-event", {{"kind", "status"}, {"data", {{"status", "running"}}}});
  EXPECT_FALSE(link->wake_session.take());
  forward_app_event(*link, "agent-event", {{"kind", "status"}, {"data", {{"status", "completed"}}}});
  EXPECT_TRUE(link->wake_session.take());
}

TEST(CloudMirror, AnAgentStepSyncsTheChatsAfterTheWindowHadTimeToSaveThem) {
  util::testing::TempDir tmp;
  Timing timing;
  timing.chats_sync_wait = std::chrono::milliseconds(300);
  auto link = new_link(testing::config_in(tmp.path()), timing);
  std::promise<std::chrono::steady_clock::time_point> synced;
  link->services.sync_chats = [&](CloudLink&) { synced.set_value(std::chrono::steady_clock::now()); };
  const auto step = std::chrono::steady_clock::now();
  forward_app_event(*link, "agent-event", {{"kind", "step"}, {"data", {{"tool", "route"}}}});
  auto at = synced.get_future();
  ASSERT_EQ(at.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GE(at.get() - step, timing.chats_sync_wait);

  // The program ending meanwhile: no sync.
  int calls = 0;
  link->services.sync_chats = [&](CloudLink&) { ++calls; };
  std::stop_source stop;
  std::thread waiting([&] { sync_chats_soon(*link, stop.get_token()); });
  stop.request_stop();
  waiting.join();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velk::cloud_link
