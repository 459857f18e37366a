#include "cloud_link/relay.hpp"

#include <gtest/gtest.h>

#include <future>

#include "cloud_link/test_support.hpp"
#include "testkit/cloud_stub.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

using namespace std::chrono_literals;

TEST(CloudRelay, ViewAddressKeepsTheIdInsideItsPath) {
  struct Case {
    const char* base;
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"https://velk.app", "v-1", "wss://velk.app/api/pc/vnc/v-1"},
      {"http://127.0.0.1:9", "a b/../c?d", "ws://127.0.0.1:9/api/pc/vnc/a%20b%2F..%2Fc%3Fd"},
  };
  for (const auto& k : cases) EXPECT_EQ(view_url(k.base, k.id), k.want) << k.id;
}

// The stub plays both ends: the cloud's view socket and the desktop's local bridge.
TEST(CloudRelay, PassesBytesBothWaysUntilTheCloudEnds) {
  testkit::CloudLinkStub stub;
  stub.serve_account();
  stub.ws_route("/local", {}, "binary");
  util::testing::ScopedEnv url("VELK_CLOUD_URL", stub.base_url());
  util::testing::TempDir tmp;
  auto store = testing::vault_in(tmp.path());
  auto s = store.read();
  s.phone_confirm = false;
  ASSERT_TRUE(store.write(s));
  auto link = new_link(testing::config_in(tmp.path()), Timing{}, store);
  link->app = true;
  change_config(*link, [&](CloudConfig& c) { c.token = stub.account().token; });
  int started = 0;
  link->services.ensure_desktop = [&]() -> std::expected<void, std::string> {
    ++started;
    return {};
  };
  link->services.desktop_bridge_url = [&] { return "ws://127.0.0.1:" + std::to_string(stub.port()) + "/local?token=d"; };

  auto running = std::async(std::launch::async, [&] { desktop_stream(link, "view-1"); });
  auto desktop = stub.wait_peer("/local");
  auto cloud = stub.wait_peer("/api/pc/vnc/");
  ASSERT_TRUE(desktop && cloud);
  EXPECT_EQ(cloud->request().path, "/api/pc/vnc/view-1");
  EXPECT_TRUE(stub.authorized(cloud->request()));
  EXPECT_FALSE(desktop->request().has_header("authorization"));  // the cloud's token stays with the cloud
  EXPECT_EQ(link->remote_viewers.load(), 1);

  const std::string frame("\x00\x01RFB\xff", 6);
  desktop->send_binary(frame);
  cloud->send_binary("key-event");
  ASSERT_TRUE(cloud->wait([&] { return !cloud->frames().empty(); }));
  ASSERT_TRUE(desktop->wait([&] { return !desktop->frames().empty(); }));
  EXPECT_EQ(cloud->frames()[0].data, frame);
  EXPECT_TRUE(cloud->frames()[0].binary);
  EXPECT_EQ(desktop->frames()[0].data, "key-event");

  cloud->close();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(desktop->wait([&] { return desktop->ended(); }));
  EXPECT_EQ(link->remote_viewers.load(), 0);
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace velk::cloud_link
