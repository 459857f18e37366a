/*
 * Runs send_ratings against a stub cloud and a temporary skill home, then checks the requests the
 * stub received and the keys left in the sent file. The tests cover which skills are reported, two
 * overlapping runs, the limit per run, and failures followed by a recovery. They depend on state
 * kept between runs: a later send_ratings in the same test sees what the earlier one wrote.
 */
#include "skill_ratings/upload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "skills/test_home.hpp"
#include "skills/votes.hpp"
#include "testkit/skill_hosts.hpp"

namespace velk::skill_ratings {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

struct UploadTest : ::testing::Test {
  skills::testing::TestHome home;
  testkit::SkillsCloudStub cloud;
  bool logged_in = true;
  // The lambda reads logged_in at call time through this, so a test can log out or in between runs
  // without building a new CloudAccess.
  CloudAccess access{[this]() -> std::optional<std::pair<std::string, std::string>> {
                       if (!logged_in) return std::nullopt;
                       return std::pair{cloud.base_url(), std::string("tok")};
                     },
                     [](const net::Request& r) { return net::fetch(r, net::Limits{}); }};

  // Puts a package record into a new skill's folder. The digest follows from the slug, so "good"
  // is expected in requests as "digest-good".
  void package(const std::string& slug, std::string signed_state, bool reviewed, bool revoked) {
    auto f = home.skill(slug, "name: " + slug + "\n");
    skills::PackageInfo p;
    p.digest = "digest-" + slug;
    p.signed_state = std::move(signed_state);
    p.reviewed = reviewed;
    p.revoked = revoked;
    (void)memory::write_file(f / std::string(skills::kPackageFile), skills::package_to_json(p));
  }
  std::vector<std::string> sent() {
    auto text = memory::read_file(sent_path());
    return text ? *velk::json::read_record<std::vector<std::string>>(*text) : std::vector<std::string>{};
  }
};

TEST_F(UploadTest, OnlyReviewedSignedPackagesAreReported) {
  package("good", "valid", true, false);
  package("unreviewed", "valid", false, false);
  package("unsigned", "none", true, false);
  package("revoked", "valid", true, true);
  home.skill("plain", "name: plain\n");
  auto vote = skills::record_votes("v1", {"good", "unreviewed", "unsigned", "revoked", "plain"}, true);
  ASSERT_TRUE(vote);
  // With sharing off the run returns before it touches the cloud or the sent file, hence no file
  // afterwards.
  send_ratings(false, access);
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_FALSE(fs::exists(sent_path()));
  send_ratings(true, access);
  auto reqs = cloud.rating_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"digest":"digest-good","up":true})");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent(), (std::vector<std::string>{"v1:good:" + std::to_string(vote->ts)}));
  send_ratings(true, access);
  EXPECT_EQ(cloud.rating_requests().size(), 1u);  // already sent
  // Withdrawing the direction records the vote anew; its new time gives a new key, so it is
  // reported again with null while the old key stays in the list.
  auto again = skills::record_votes("v1", {"good"}, std::nullopt);
  send_ratings(true, access);
  ASSERT_EQ(cloud.rating_requests().size(), 2u);
  EXPECT_EQ(cloud.rating_requests()[1].body, R"({"digest":"digest-good","up":null})");
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(UploadTest, TwoRunsAtOnceSendAVoteOnce) {
  package("good", "valid", true, false);
  ASSERT_TRUE(skills::record_votes("v1", {"good"}, true));
  // The first run's request is held open while a second run starts.
  std::atomic<int> sends{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CloudAccess held = access;
  // base holds a copy of the original send, so the wrapper can count and delay a request and still
  // deliver it.
  held.send = [&, base = access.send](const net::Request& r) {
    ++sends;
    // The wait is bounded so that a failing test ends instead of hanging.
    released.wait_for(std::chrono::seconds(5));
    return base(r);
  };
  std::thread first([&] { send_ratings(true, held); });
  while (sends.load() == 0) std::this_thread::yield();
  std::thread second([&] { send_ratings(true, held); });
  // Gives the second run time to start while the first is held. Without the lock in send_ratings
  // it would read a sent list that lacks the vote, and sends would reach 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(cloud.rating_requests().size(), 1u);
}

TEST_F(UploadTest, ThirtyPerRun) {
  package("good", "valid", true, false);
  // Distinct vote ids v100 to v139 give 40 different keys for one skill.
  for (int i = 0; i < 40; ++i) skills::record_votes("v" + std::to_string(100 + i), {"good"}, i % 2 == 0);
  send_ratings(true, access);
  EXPECT_EQ(cloud.rating_requests().size(), 30u);
  send_ratings(true, access);
  EXPECT_EQ(cloud.rating_requests().size(), 40u);
}

TEST_F(UploadTest, StopsAtTheFirstFailure) {
  package("good", "valid", true, false);
  skills::record_votes("a", {"good"}, true);
  skills::record_votes("b", {"good"}, false);
  logged_in = false;
  std::string log = util::testing::capture_stderr([&] { send_ratings(true, access); });
  EXPECT_NE(log.find("Bewertung nicht gesendet: "), std::string::npos);
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_TRUE(sent().empty());
  logged_in = true;
  // A JSON object with a string "error" puts that text in the log; the HTML reply further down has
  // none and yields "rating_failed".
  cloud.set_rating_reply(testkit::json_reply({{"error", "quota"}}, 403));
  log = util::testing::capture_stderr([&] { send_ratings(true, access); });
  EXPECT_NE(log.find("Bewertung nicht gesendet: quota"), std::string::npos);
  cloud.set_rating_reply(testkit::text_reply("<html>", 500, "text/html"));
  log = util::testing::capture_stderr([&] { send_ratings(true, access); });
  EXPECT_NE(log.find("Bewertung nicht gesendet: rating_failed"), std::string::npos);
  cloud.set_rating_reply(testkit::json_reply(json::object(), 201));
  (void)memory::write_file(sent_path(), R"({"not": "a list"})");
  // The sent file now holds an object instead of a list, which counts as empty, so both votes go
  // out and the file becomes a list again. The 201 reply shows that success is not limited to 200.
  send_ratings(true, access);
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
}  // namespace velk::skill_ratings
