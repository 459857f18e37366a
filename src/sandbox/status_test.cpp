/*
 * Checks the JSON status that status_text builds from the progress record, and the two helpers
 * that write the tool-set list. Each test changes the record under its mutex, as the fixture's
 * setter does, then builds the status anew and compares single fields or the dumped text. The
 * expected strings are the English table texts, so the language has to be set before a status is
 * built. Phase and last detection are set separately, because the status draws on both.
 */
#include "sandbox/status.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"

namespace velk::sandbox {
namespace {

class Status : public ::testing::Test {
 protected:
  // The language is global to the process and FreshStart leaves it on German, so each test has to
  // start by setting English again.
  void SetUp() override { i18n::set_current_language(i18n::Lang::en); }
  void set(const std::function<void(SandboxProgress&)>& change) {
    std::lock_guard lock(sandbox_.shared->mutex);
    change(sandbox_.shared->progress);
  }
  SandboxHandle sandbox_ = new_sandbox_handle();
};

TEST_F(Status, FreshStart) {
  auto s = status_text(sandbox_);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provisioned", "distro", "workspace", "message", "state", "os_name",
                                            "target_os", "progress", "detail", "security"}));
  EXPECT_EQ(s["provisioned"], false);
  EXPECT_EQ(s["distro"], "VELK-Sandbox");
  EXPECT_EQ(s["workspace"], "/home/velk/workspace");
  EXPECT_EQ(s["message"], "Not checked yet.");
  EXPECT_EQ(s["state"], "unknown");
  EXPECT_EQ(s["target_os"], "Debian 12 Xfce");  // what a build without the maker's values makes
  EXPECT_TRUE(s["progress"].is_null());
  EXPECT_TRUE(s["security"].is_null());
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(status_text(sandbox_)["message"], "Noch nicht geprüft.");
}

TEST_F(Status, PhasesMessagesAndProgress) {
  set([](SandboxProgress& p) {
    p.phase = Phase::downloading;
    // The message counts in units of 1,048,576 bytes: 52,428,800 gives the 50 and 209,715,200 the
    // 200 expected below.
    p.bytes_done = 52'428'800;
    p.bytes_total = 209'715'200;
    p.fraction = 0.25f;
    p.distro_check = DistroCheck{DistroCheck::Kind::outdated, "", 1};
  });
  auto s = status_text(sandbox_);
  EXPECT_EQ(s["message"], "Downloading the Ubuntu 24.04 base system (50 of 200 MB) …");
  EXPECT_EQ(s["state"], "working");
  EXPECT_EQ(s["provisioned"], true) << "the last detection still counts";
  EXPECT_FLOAT_EQ(s["progress"].get<float>(), 0.25f);

  set([](SandboxProgress& p) { p.fraction = std::nanf(""); });
  EXPECT_TRUE(status_text(sandbox_)["progress"].is_null()) << "not a number is sent as null";

  // Only "cleanup" is a real step here. "Prepare" fails on its capital letter and "whatever" is
  // unknown; both must fall back to the cleanup text rather than show a raw key.
  for (const char* step : {"cleanup", "Prepare", "whatever"}) {
    set([step](SandboxProgress& p) {
      p.phase = Phase::os_step;
      p.step = step;
    });
    EXPECT_EQ(status_text(sandbox_)["message"], "Cleaning up …") << step;
  }
  set([](SandboxProgress& p) { p.step = "repos"; });
  EXPECT_EQ(status_text(sandbox_)["message"], "Adding the Linux Mint 22.3 package sources …");

  set([](SandboxProgress& p) {
    p.phase = Phase::ready;
    p.os_name = "Linux Mint 22.3 Xfce";
    p.fraction = 0.9f;
    p.distro_check = DistroCheck{DistroCheck::Kind::current, "", 2};
  });
  s = status_text(sandbox_);
  EXPECT_EQ(s["message"], "Ready: Linux Mint 22.3 Xfce.");
  EXPECT_EQ(s["state"], "ready");
  EXPECT_TRUE(s["progress"].is_null()) << "a resting phase shows no progress";

  set([](SandboxProgress& p) {
    p.phase = Phase::none;
    p.distro_check = DistroCheck{DistroCheck::Kind::outdated, "", 1};
  });
  // With no phase under way the state comes from the last detection, while the message still
  // follows the phase: "outdated" therefore stands beside "Not checked yet.".
  s = status_text(sandbox_);
  EXPECT_EQ(s["provisioned"], true);
  EXPECT_EQ(s["state"], "outdated");
  EXPECT_EQ(s["message"], "Not checked yet.");

  set([](SandboxProgress& p) {
    p.phase = Phase::legacy;
    p.os_name = "Ubuntu 22.04";
    p.distro_check = DistroCheck{DistroCheck::Kind::foreign, "Ubuntu 22.04", 0};
  });
  s = status_text(sandbox_);
  EXPECT_EQ(s["message"], "Outdated system (Ubuntu 22.04) – switching to Debian 12 Xfce is required.");
  EXPECT_EQ(s["state"], "legacy");
}

TEST_F(Status, SecurityRecordAndToolsets) {
  set_security_updates(SecurityUpdates{{"chromium", "libc6"}, 1'700'000'000, true});
  auto s = status_text(sandbox_);
  EXPECT_EQ(s["security"].dump(), R"({"at":1700000000,"packages":["chromium","libc6"],"browser":true})");
  nlohmann::ordered_json tools;
  toolset_states_json(tools, {});
  toolset_progress_json(tools, std::nullopt);
  EXPECT_EQ(tools.dump(), R"({"items":[],"progress":null})");
  // Writing into the same object again must replace both values and keep the key order. 0.5 is
  // exact in binary, so the float prints without stray digits.
  toolset_states_json(tools, {{"office", "installing", ""}});
  toolset_progress_json(tools, 0.5f);
  EXPECT_EQ(tools.dump(), R"({"items":[{"id":"office","state":"installing","error":""}],"progress":0.5})");
}

}  // namespace
}  // namespace velk::sandbox
