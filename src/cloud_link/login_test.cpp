#include "cloud_link/login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "cloud_link/window.hpp"
#include "testkit/cloud_stub.hpp"
#include "cloud_link/supervise.hpp"
#include "cloud_link/test_support.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

using namespace std::chrono_literals;
using util::testing::ScopedEnv;

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// A link in a folder of its own, pointed at a stub cloud with quick polls.
class CloudLogin : public ::testing::Test {
 protected:
  CloudLogin() : env_("VELK_CLOUD_URL", stub.base_url()) {
    stub.serve_account();
    Timing t;
    t.login_poll = 10ms;
    t.login_attempts = 400;
    link = new_link(testing::config_in(tmp.path()), t);
    link->services.open = [this](const std::string& address) -> std::expected<void, std::string> {
      std::lock_guard lock(opened_lock);
      opened.push_back(address);
      return {};
    };
  }
  void log_in() {
    ASSERT_TRUE(start_login(link));
    ASSERT_TRUE(wait_for([&] { return status_copy(*link).logged_in; }));
  }
  std::string file_text() const {
    std::ifstream in(tmp.path() / "data" / kConfigFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testkit::CloudLinkStub stub;
  util::testing::TempDir tmp;
  ScopedEnv env_;
  std::shared_ptr<CloudLink> link;
  std::mutex opened_lock;
  std::vector<std::string> opened;
};

TEST_F(CloudLogin, DeviceLoginSignsInAndKeepsTheTokenSealed) {
  stub.with_account([](auto& a) { a.polls_before_approval = 3; });
  auto address = start_login(link);
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(*address, stub.base_url() + "/verify");
  EXPECT_EQ(status_copy(*link).login_code, "WXYZ-1234");
  ASSERT_TRUE(wait_for([&] { return status_copy(*link).logged_in; }));
  const CloudStatus s = status_copy(*link);
  EXPECT_FALSE(s.login_code);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.email, "ada@example.org");
  EXPECT_EQ(config_copy(*link).token, "tok-7f3a9c");
  EXPECT_EQ(file_text().find("tok-7f3a9c"), std::string::npos);
  {
    std::lock_guard lock(opened_lock);
    EXPECT_EQ(opened, std::vector<std::string>{*address});
  }
  // The device asked as this computer, with the cloud's headers.
  auto starts = stub.requests_to("/api/device/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("x-velk-proto"), "1");
  EXPECT_EQ(starts[0].json()["device"], config_copy(*link).device);
  EXPECT_GE(stub.count("/api/device/poll"), 4u);
}

TEST_F(CloudLogin, RefusedOrCancelledLoginEndsSignedOut) {
  stub.with_account([](auto& a) { a.deny = true; });
  ASSERT_TRUE(start_login(link));
  ASSERT_TRUE(wait_for([&] { return !status_copy(*link).login_code; }));
  EXPECT_FALSE(status_copy(*link).logged_in);

  stub.with_account([](auto& a) {
    a.deny = false;
    a.polls_before_approval = 1'000'000;
  });
  ASSERT_TRUE(start_login(link));
  ASSERT_TRUE(wait_for([&] { return stub.count("/api/device/poll") >= 3; }));
  cancel_login(*link);
  EXPECT_FALSE(status_copy(*link).login_code);
  // The polling stops: the count settles.
  std::size_t settled = 0;
  ASSERT_TRUE(wait_for([&] {
    const std::size_t now = stub.count("/api/device/poll");
    std::this_thread::sleep_for(50ms);
    settled = stub.count("/api/device/poll");
    return settled == now;
  }));
  EXPECT_FALSE(status_copy(*link).logged_in);
  EXPECT_EQ(config_copy(*link).token, "");
}

TEST_F(CloudLogin, ConfirmationPageOnlyOnTheCloudsOwnHost) {
  const std::string base = stub.base_url();
  stub.with_account([&](auto& a) { a.verify_url = "https://phish.example/verify"; });
  auto address = start_login(link);
  ASSERT_TRUE(address);
  std::lock_guard lock(opened_lock);
  EXPECT_TRUE(opened.empty());

  struct Case {
    const char* base;
    const char* page;
    bool allowed;
  };
  const Case cases[] = {
      {"https://velk.app", "https://velk.app/verify?c=1", true},
      {"https://velk.app", "https://VELK.app/verify", true},
      {"https://velk.app", "http://velk.app/verify", false},
      {"https://velk.app", "https://velk.app.evil.example/verify", false},
      {"https://velk.app", "https://user@velk.app/verify", false},
      {"https://velk.app", "javascript:alert(1)", false},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000/verify", true},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4001/verify", false},
  };
  for (const auto& k : cases) EXPECT_EQ(verify_url_allowed(k.base, k.page), k.allowed) << k.base << " " << k.page;
}

TEST_F(CloudLogin, PairingNeedsALoginAndDrawsTheCode) {
  auto refused = pair_device(*link, "phone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_logged_in_text());
  log_in();
  auto paired = pair_device(*link, "phone");
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ((*paired)["url"], "https://velk.app/pair/abc");
  EXPECT_EQ((*paired)["expires_in"], 300);
  EXPECT_TRUE((*paired)["qr_svg"].get<std::string>().starts_with("<?xml"));
  EXPECT_EQ(stub.requests_to("/api/pair").back().json()["kind"], "phone");

  stub.with_account([](auto& a) {
    a.pair_status = 429;
    a.pair = {{"error", "too many codes"}};
  });
  auto limited = pair_device(*link, "phone");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "too many codes");
}

TEST_F(CloudLogin, LogoutForgetsTheAccountEvenWhenTheCloudIsGone) {
  log_in();
  configure(*link, true, false);
  stub.stop();
  logout(*link);
  const CloudStatus s = status_copy(*link);
  EXPECT_FALSE(s.logged_in);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.plan, "free");
  EXPECT_FALSE(s.sync_home);  // unchanged by the logout
  EXPECT_EQ(config_copy(*link).token, "");
  EXPECT_EQ(load_config(link->file).token, "");
}

// An account answer that arrives after a logout belongs to a token this computer no longer has:
// it brings back neither the address nor the plan, and a late 401 ends no newer login.
TEST_F(CloudLogin, AnAccountAnswerThatArrivesAfterTheLogoutChangesNothing) {
  struct Case {
    int status;
    bool log_in_again;  // a newer login before the late answer arrives
  };
  for (const Case c : {Case{200, false}, Case{401, true}}) {
    SCOPED_TRACE(c.status);
    log_in();
    auto asked = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    stub.on("GET", "/api/me", [asked, released, c](const testkit::RecordedRequest&) {
      asked->set_value();
      released.wait();
      return testkit::json_reply({{"email", "ada@example.org"}, {"plan", "pro"}}, c.status);
    });
    std::thread refresh([this] { refresh_account(*link); });
    asked->get_future().wait();
    logout(*link);
    if (c.log_in_again) {
      stub.with_account([](auto& a) { a.token = "tok-newer"; });
      log_in();
    }
    release.set_value();
    refresh.join();
    const CloudStatus s = status_copy(*link);
    EXPECT_EQ(s.logged_in, c.log_in_again);
    EXPECT_NE(s.plan, "pro");
    EXPECT_NE(config_copy(*link).plan, "pro");
    if (!c.log_in_again) {
      EXPECT_EQ(s.email, "");
    }
    if (c.log_in_again) logout(*link);
  }
}

// A logout while an answer that came before it is still being taken in (its plan asked of the
// cloud) wins as well: the status keeps no address or plan of the account that left.
TEST_F(CloudLogin, ALogoutWhileAnAccountAnswerIsTakenInWins) {
  log_in();
  stub.on("GET", "/api/me", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"email", "ada@example.org"}, {"plan", "ai_pro"}});
  });
  auto asked = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  stub.on("GET", "/api/ai/status", [asked, released](const testkit::RecordedRequest&) {
    asked->set_value();
    released.wait();
    return testkit::json_reply({{"active", false}});
  });
  std::thread refresh([this] { refresh_account(*link); });
  asked->get_future().wait();
  logout(*link);
  release.set_value();
  refresh.join();
  const CloudStatus s = status_copy(*link);
  EXPECT_FALSE(s.logged_in);
  EXPECT_EQ(s.email, "");
  EXPECT_EQ(s.plan, "free");
}

TEST_F(CloudLogin, TokenUsageAsksForAClampedPeriod) {
  auto signed_out = token_usage(*link, 30);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "not signed in");
  log_in();
  stub.with_account([](auto& a) { a.tokens = {{"items", {{{"model", "m"}, {"tokens", 12}}}}}; });
  struct Case {
    std::uint32_t days;
    const char* asked;
  };
  const Case cases[] = {{1, "7"}, {30, "30"}, {4'294'967'295u, "365"}};
  for (const auto& k : cases) {
    auto usage = token_usage(*link, k.days);
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ((*usage)["items"][0]["tokens"], 12);
    auto asked = stub.requests_to("/api/tokens").back();
    EXPECT_EQ(asked.param("days"), k.asked);
    EXPECT_EQ(asked.param("limit"), "20");
    EXPECT_TRUE(stub.authorized(asked));
  }
}

TEST(CloudQr, DrawsAScalableCodeAndRefusesTooMuchText) {
  const std::string svg = qr_svg("https://velk.app/pair/abc");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("<path"), std::string::npos);
  const auto w = svg.find("width=\"");
  ASSERT_NE(w, std::string::npos);
  EXPECT_GE(std::stoi(svg.substr(w + 7)), 220);
  EXPECT_EQ(qr_svg(std::string(8000, 'x')), "");
}

}  // namespace
}  // namespace velk::cloud_link
