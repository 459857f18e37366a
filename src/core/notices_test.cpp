// Background notices (the model watch's and local upgrades' through the router, the hosted plan's
// end through the cloud link) reach the shell's notification facility only while the user's
// `notifications` switch is on.
#include "core/notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_link/link.hpp"
#include "cloud_link/plan.hpp"
#include "core/apply_settings.hpp"
#include "core/routing_wiring.hpp"
#include "router/environment.hpp"
#include "settings/settings.hpp"
#include "testkit/cloud_stub.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::core {
namespace {

using util::testing::ScopedEnv;
using util::testing::TempDir;

TEST(Notices, BackgroundNoticesFollowTheSwitch) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  testkit::CloudLinkStub stub;
  stub.serve_account();
  ScopedEnv url("VELK_CLOUD_URL", stub.base_url());
  vault::OpenOptions options;
  options.data_dir = home.path() / ".velk";
  AppState state(vault::Vault::open(options));
  std::vector<std::string> shown;
  state.show_notification = [&](const std::string& title, const std::string&) { shown.push_back(title); };
  wire_routing(state);
  bind_cloud_notices(state);
  state.cloud->app = true;
  cloud_link::change_config(*state.cloud, [&](cloud_link::CloudConfig& c) { c.token = stub.account().token; });

  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "notifications on" : "notifications off");
    settings::AppSettings s = vault::read_settings(state.vault);
    s.notifications = on;
    apply_settings(state, *vault::write_settings(state.vault, s));
    shown.clear();

    // New models found by the model watch, and a local model upgraded.
    router::environment().notify("New models", "x/y is new");
    // The hosted plan starts, then the cloud says it has ended.
    stub.with_account([](auto& a) {
      a.ai_status_code = 200;
      a.ai_status = {{"active", true}, {"plan", "ai_pro"}, {"models", {{{"id", "m/pro"}, {"class", "paid"}}}}};
    });
    cloud_link::refresh_plan(*state.cloud, "ai_pro");
    ASSERT_TRUE(cloud_link::ai_plan_snapshot());
    stub.with_account([](auto& a) { a.ai_status = {{"active", false}, {"plan", "free"}}; });
    cloud_link::refresh_plan(*state.cloud, "ai_pro");
    ASSERT_FALSE(cloud_link::ai_plan_snapshot());

    if (on) {
      EXPECT_EQ(shown, (std::vector<std::string>{"New models", "VELK AI Pro"}));
    } else {
      EXPECT_TRUE(shown.empty()) << shown.size() << " notice(s) went out with the switch off";
    }
  }
}

}  // namespace
}  // namespace velk::core
