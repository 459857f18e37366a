// The cloud link in the running program: the window's cloud commands over the bridge against a
// stub of the cloud on loopback, from the device login through the session websocket to logout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/program_harness.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::invoke;
using testing::Page;

class CloudProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-cloud", true));
    stub_.serve_account();
    stub_.serve_sync();
    // The program opens the confirmation page with xdg-open: a script records it instead.
    const auto opener = home_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (home_ / "opened.txt").string() << "\"\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    env_.push_back("VELK_CLOUD_URL=" + stub_.base_url());
    // Every wait of the link at a hundredth (the login polls every 30 ms).
    env_.push_back("VELK_CLOUD_TIME_PERCENT=1");
  }
  // A run of the program; `printed` is how much of its standard output earlier runs wrote.
  std::optional<Page> start(pid_t* pid = nullptr, std::size_t printed = 0) {
    pid_t started = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (started <= 0) return std::nullopt;
    if (pid) *pid = started;
    return page_address(printed);
  }
  // Signs in through the device login; true once the status says so.
  bool log_in(const Page& page) {
    if (invoke(page, "cloud_login") != stub_.base_url() + "/verify") return false;
    return testing::wait_until([&] { return status(page)["logged_in"] == true; });
  }
  static json status(const Page& page) { return invoke(page, "cloud_status"); }

  testkit::CloudLinkStub stub_;
};

TEST_F(CloudProcess, LoginSessionAndLogoutThroughTheBridge) {
  auto page = start();
  ASSERT_TRUE(page);

  // Signed out: the status, and the commands that need an account say so.
  json s = status(*page);
  EXPECT_EQ(s["server"], stub_.base_url());
  EXPECT_EQ(s["logged_in"], false);
  EXPECT_EQ(s.size(), 21u);
  EXPECT_EQ(invoke(*page, "cloud_pair", {{"kind", "phone"}}, 422)["error"],
            "Please sign in under Settings → VELK Cloud first.");
  EXPECT_EQ(invoke(*page, "cloud_tokens", {{"days", 30}}, 422)["error"], "not signed in");
  EXPECT_TRUE(invoke(*page, "velk_ai_status").is_null());

  // The device login: the page opens through the system's opener, the polls bring the token.
  stub_.with_account([](auto& a) { a.polls_before_approval = 2; });
  EXPECT_EQ(invoke(*page, "cloud_login"), stub_.base_url() + "/verify");
  ASSERT_TRUE(testing::wait_until([&] { return status(*page)["logged_in"] == true; }));
  EXPECT_EQ(status(*page)["email"], "ada@example.org");
  ASSERT_TRUE(testing::wait_until([&] { return read(home_ / "opened.txt").find("/verify") != std::string::npos; }));
  const std::string stored = read(home_ / ".velk" / "cloud.json");
  EXPECT_NE(stored.find("token_sealed"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(stub_.account().token), std::string::npos);

  // Signed in and switched on: the session websocket comes up with the token and says hello.
  auto peer = stub_.wait_peer("/api/pc/ws");
  ASSERT_TRUE(peer);
  EXPECT_TRUE(stub_.authorized(peer->request()));
  ASSERT_TRUE(peer->wait_message("hello"));
  ASSERT_TRUE(testing::wait_until([&] { return status(*page)["connected"] == true; }));
  // The catch-up sync runs and tells the cloud how it went.
  ASSERT_TRUE(peer->wait_message("synced"));
  EXPECT_EQ(peer->messages_of("synced")[0]["ok"], true) << peer->messages_of("synced")[0];
  EXPECT_FALSE(stub_.sync_store().profile.is_null());
  peer->send_json({{"type", "ping"}});
  EXPECT_TRUE(peer->wait_message("pong"));
  // A malformed message is dropped, the session goes on.
  peer->send_text(R"({"type":"format_disk"})");
  peer->send_json({{"type", "ping"}});
  EXPECT_TRUE(peer->wait_message("pong", 2));

  // The window reports a remote task's start to the cloud.
  invoke(*page, "cloud_task_started", {{"id", "t-1"}, {"error", nullptr}});
  invoke(*page, "cloud_task_started", {{"id", "t-2"}, {"error", "busy"}});
  ASSERT_TRUE(peer->wait_message("task_rejected"));
  ASSERT_TRUE(peer->wait_message("task_accepted"));
  EXPECT_EQ(peer->messages_of("task_accepted")[0]["id"], "t-1");
  EXPECT_EQ(peer->messages_of("task_rejected")[0]["error"], "busy");

  // Account commands now reach the cloud with the token.
  stub_.with_account([](auto& a) { a.tokens = {{"items", {{{"model", "m"}, {"tokens", 5}}}}}; });
  EXPECT_EQ(invoke(*page, "cloud_tokens", {{"days", 3}})["items"][0]["tokens"], 5);
  EXPECT_EQ(stub_.requests_to("/api/tokens").back().param("days"), "7");
  json pair = invoke(*page, "cloud_pair", {{"kind", "phone"}});
  EXPECT_EQ(pair["url"], "https://velk.app/pair/abc");
  EXPECT_NE(pair["qr_svg"].get<std::string>().find("<svg"), std::string::npos);
  // A sync on demand goes through every root and is noted in the status.
  EXPECT_TRUE(invoke(*page, "cloud_sync_now").is_null());
  EXPECT_GT(status(*page)["last_sync"].get<std::int64_t>(), 0);
  EXPECT_GE(stub_.count("/api/sync/manifest"), 7u);

  // Switching the link off ends the session; the status answers at once.
  json off = invoke(*page, "cloud_configure", {{"enabled", false}, {"syncHome", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["sync_home"], false);
  ASSERT_TRUE(peer->wait([&] { return peer->ended(); }));
  ASSERT_TRUE(testing::wait_until([&] { return status(*page)["connected"] == false; }));

  // Logout forgets the account and tells the cloud.
  invoke(*page, "cloud_logout");
  s = status(*page);
  EXPECT_EQ(s["logged_in"], false);
  EXPECT_EQ(s["email"], "");
  EXPECT_EQ(stub_.count("/api/device/logout"), 1u);
  EXPECT_EQ(invoke(*page, "cloud_tokens", {{"days", 30}}, 422)["error"], "not signed in");
}

TEST_F(CloudProcess, LoginOutlivesARestartAndADamagedFileUntilTheCloudRefusesTheToken) {
  pid_t pid = -1;
  auto page = start(&pid);
  ASSERT_TRUE(page);
  ASSERT_TRUE(log_in(*page));
  auto first = stub_.wait_peer("/api/pc/ws");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_message("hello"));

  // The cloud drops the connection: the link comes back by itself.
  first->drop();
  auto second = stub_.wait_peer("/api/pc/ws", 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_message("hello"));

  // Quit, damage one member of cloud.json, start again: still signed in with the same token.
  auto r = testing::post(*page, "/quit", nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(testing::wait_exit(pid), 0);
  const auto file = home_ / ".velk" / "cloud.json";
  auto stored = json::parse(read(file));
  stored["epoch"] = "not a number";
  std::ofstream(file, std::ios::trunc) << stored.dump(2);
  page = start(&pid, read(stdout_path()).size());
  ASSERT_TRUE(page);
  json s = status(*page);
  EXPECT_EQ(s["logged_in"], true);
  EXPECT_EQ(s["email"], "ada@example.org");
  auto third = stub_.wait_peer("/api/pc/ws", 2);
  ASSERT_TRUE(third);
  EXPECT_TRUE(stub_.authorized(third->request()));
  ASSERT_TRUE(third->wait_message("hello"));

  // The cloud no longer knows the token: the next account check signs this computer out.
  stub_.with_account([](auto& a) { a.me_status = 401; });
  third->drop();
  ASSERT_TRUE(testing::wait_until([&] { return status(*page)["logged_in"] == false; }));
  EXPECT_EQ(status(*page)["enabled"], false);
  EXPECT_EQ(json::parse(read(file))["token_sealed"], "");
}

}  // namespace
}  // namespace velk::app
