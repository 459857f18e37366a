#include "cloud_link/session.hpp"

#include <gtest/gtest.h>

#include <future>

#include "testkit/cloud_stub.hpp"
#include "cloud_link/test_support.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

using namespace std::chrono_literals;
using util::testing::ScopedEnv;

// A signed-in link with the window present, pointed at a stub cloud.
class CloudSession : public ::testing::Test {
 protected:
  CloudSession() : env_("VELK_CLOUD_URL", stub.base_url()) {
    stub.serve_account();
    Timing t;
    t.pulse = 50ms;
    t.exit_close = 5s;
    link = new_link(testing::config_in(tmp.path()), t);
    link->app = true;
    change_config(*link, [&](CloudConfig& c) {
      c.token = stub.account().token;
      c.enabled = true;
    });
  }
  ~CloudSession() override {
    stop.request_stop();
    if (running.valid()) running.wait_for(20s);
  }
  void run() {
    running = std::async(std::launch::async, [this] { return session_loop(link, stop.get_token()); });
  }

  testkit::CloudLinkStub stub;
  util::testing::TempDir tmp;
  ScopedEnv env_;
  std::shared_ptr<CloudLink> link;
  std::stop_source stop;
  std::future<std::expected<void, std::string>> running;
};

TEST_F(CloudSession, SaysHelloAnswersAndClosesOnRequest) {
  run();
  auto peer = stub.wait_peer("/api/pc/ws");
  ASSERT_TRUE(peer);
  EXPECT_TRUE(stub.authorized(peer->request()));
  ASSERT_TRUE(peer->wait_message("hello"));
  const auto hello = peer->messages_of("hello")[0];
  EXPECT_EQ(hello["device"], config_copy(*link).device);
  EXPECT_EQ(peer->messages()[0]["type"], "hello");  // the first thing said
  ASSERT_TRUE(peer->wait([&] { return status_copy(*link).connected; }));
  EXPECT_TRUE(session_up(*link));

  // Pulses carry the epoch; a lease moves it and is kept in cloud.json.
  ASSERT_TRUE(peer->wait_message("pulse", 2));
  peer->send_json({{"type", "lease"}, {"epoch", 12}, {"holder", "pc"}});
  ASSERT_TRUE(peer->wait([&] { return load_config(link->file).epoch == 12; }));
  ASSERT_TRUE(peer->wait([&] {
    for (const auto& p : peer->messages_of("pulse"))
      if (p["epoch"] == 12) return true;
    return false;
  }));

  // The sync engine is not there: the catch-up says so to the cloud instead of claiming success.
  ASSERT_TRUE(peer->wait_message("synced"));
  EXPECT_EQ(peer->messages_of("synced")[0]["ok"], false);
  EXPECT_EQ(peer->messages_of("synced")[0]["error"], "Not available yet: file sync.");

  peer->send_text("[\"ping\"]");
  EXPECT_TRUE(peer->wait_message("pong"));
  peer->send_text("garbage");
  peer->send_json({{"type", "ping"}});
  EXPECT_TRUE(peer->wait_message("pong", 2));

  // Leaving the program: a close frame, and the loop ends well.
  link->stop_session.raise();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(peer->wait([&] { return peer->close_frame_received(); }));
}

TEST_F(CloudSession, EndsWhenTheCloudClosesOrTheLinkIsSwitchedOff) {
  run();
  auto peer = stub.wait_peer("/api/pc/ws");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_message("hello"));
  peer->close();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(running.get());

  run();
  auto second = stub.wait_peer("/api/pc/ws", 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_message("hello"));
  change_config(*link, [](CloudConfig& c) { c.enabled = false; });
  link->login_changed.raise();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(running.get());
}

TEST_F(CloudSession, RefusedBeforeTheSessionIsUp) {
  struct Case {
    const char* base;
    const char* token;
    const char* error_part;
  };
  const std::string here = stub.base_url();
  const Case cases[] = {
      {"http://cloud.example", "t", "not https: http://cloud.example"},
      {here.c_str(), "", "no token"},
      {here.c_str(), "bad\r\ntoken", "token"},
      {here.c_str(), "wrong-token", nullptr},  // the upgrade is refused: the cloud cannot be reached
  };
  for (const auto& k : cases) {
    ScopedEnv url("VELK_CLOUD_URL", k.base);
    change_config(*link, [&](CloudConfig& c) { c.token = k.token; });
    auto ended = session_loop(link, stop.get_token());
    ASSERT_FALSE(ended) << k.base << " " << k.token;
    if (k.error_part) {
      EXPECT_NE(ended.error().find(k.error_part), std::string::npos) << ended.error();
    } else {
      EXPECT_TRUE(ended.error().starts_with(unreachable_text(""))) << ended.error();
    }
  }
}

}  // namespace
}  // namespace velk::cloud_link
