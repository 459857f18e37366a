// The update check in the running program: build/velk headless in a home of its own, its update
// server a loopback stub; the window's commands and "update-event" over the bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "process/update/update_platform.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

using testing::update_platform;

class UpdateProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-update"));
    env_.push_back("VELK_ENDPOINT_UPDATES=" + server_.base_url());
    // A test build trusts the key it is given; only the check's knowing that it has one matters here.
    env_.push_back("VELK_UPDATE_PUBLIC_KEY=RWSakq0Ks7tibmeNFjKmLShJLhGvJALl+78RWnMixyGirZVLkBLM/CpB");
  }
  void serve(const std::string& version) {
    json manifest = {{"version", version},
                     {"notes", "Faster start"},
                     {"pub_date", "2025-03-01T09:00:00+01:00"},
                     {"platforms", {{update_platform(), {{"url", server_.base_url() + "/p.tar.gz"}, {"signature", "s"}}}}}};
    testkit::Reply r;
    r.chunks = {manifest.dump()};
    server_.script("GET", "/latest.json", r);
  }

  testkit::StubServer server_;
};

TEST_F(UpdateProcess, CheckOffersANewerReleaseAndSkipIsStored) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  json idle = testing::invoke(*page, "get_update_status");
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["current"], "1.2.10");
  EXPECT_TRUE(idle["info"].is_null());
  EXPECT_EQ(idle["checked_at"], "");

  serve("1.2.11");
  json offer = testing::invoke(*page, "check_for_update");
  EXPECT_EQ(offer["state"], "available") << offer.dump();
  EXPECT_EQ(offer["info"]["version"], "1.2.11");
  EXPECT_EQ(offer["info"]["current"], "1.2.10");
  EXPECT_EQ(offer["info"]["notes"], "Faster start");
  EXPECT_EQ(offer["info"]["date"], "2025-03-01T08:00:00+00:00");
  EXPECT_TRUE(offer["checked_at"].get<std::string>().ends_with("+00:00")) << offer.dump();
  ASSERT_GE(server_.requests_to("/latest.json").size(), 1u);
  ASSERT_TRUE(testing::wait_until([&] { return events.seen("\"state\":\"available\""); }, 10s));
  EXPECT_TRUE(events.seen("\"state\":\"checking\""));
  EXPECT_EQ(testing::invoke(*page, "get_update_status")["info"]["version"], "1.2.11");

  // Skipping stores the version, trimmed; a check still reports the offer (the window hides it).
  json stored = testing::invoke(*page, "skip_update", {{"version", "  1.2.11 "}});
  EXPECT_EQ(stored["update_skip_version"], "1.2.11") << stored.dump();
  EXPECT_EQ(testing::invoke(*page, "get_settings")["update_skip_version"], "1.2.11");
  EXPECT_EQ(testing::invoke(*page, "check_for_update")["state"], "available");

  // The running version is the newest: nothing is offered any more.
  serve("1.2.10");
  json none = testing::invoke(*page, "check_for_update");
  EXPECT_EQ(none["state"], "none");
  EXPECT_TRUE(none["info"].is_null());

  // A server that stopped answering: the error text, the earlier state's info kept.
  server_.stop();
  json failed = testing::invoke(*page, "check_for_update");
  EXPECT_EQ(failed["state"], "error");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Checking for updates failed: ")) << failed.dump();
}

// The program as built without a key of its own: no update can ever be verified, so none is
// offered, and the window is told why.
TEST_F(UpdateProcess, AProgramWithoutAVerificationKeySaysSoInsteadOfOfferingAnUpdate) {
  env_.push_back("VELK_UPDATE_PUBLIC_KEY=");
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);
  serve("1.2.11");
  json status = testing::invoke(*page, "check_for_update");
  EXPECT_EQ(status["state"], "error") << status.dump();
  EXPECT_EQ(status["error"], "This build has no key to verify updates with, so it cannot install any. A newer version "
                             "has to be installed by hand.");
  EXPECT_TRUE(status["info"].is_null()) << status.dump();
  EXPECT_EQ(testing::invoke(*page, "install_update", json::object(), 422)["error"],
            "There is no update to install. Please check for updates again.");
}

TEST_F(UpdateProcess, ARunningTaskMakesTheInstallWait) {
  // A model that never answers keeps the task running.
  testkit::OllamaStub model;
  testkit::Reply silent;
  silent.head_delay = 120s;
  model.push_chat(silent);
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);
  serve("1.2.11");
  ASSERT_EQ(testing::invoke(*page, "check_for_update")["state"], "available");
  testing::use_stub_model(*page, model.base_url(), "1:stub-model");
  EXPECT_TRUE(testing::invoke(*page, "start_agent_task", {{"prompt", "wait"}, {"chat", "c-wait"}, {"history", json::array()}})
                  .is_null());
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "running"; }, 30s));

  EXPECT_EQ(testing::invoke(*page, "install_update", json::object(), 422)["error"],
            "VELK cannot be updated while a task is running. Wait until it has finished or stop it.");
  // Refused before anything changed: the offer stays, nothing was downloaded.
  json status = testing::invoke(*page, "get_update_status");
  EXPECT_EQ(status["state"], "available");
  EXPECT_EQ(status["downloaded"], 0);
  EXPECT_TRUE(server_.requests_to("/p.tar.gz").empty());
  model.stop();
}

}  // namespace
}  // namespace velk::app
