/*
 * Runs the ratings cache against a stub cloud and a file in a temporary folder. Time is passed in
 * through now_secs, so the one-day limit is tested without waiting. The cache is process-wide,
 * which is why each test starts and ends with set_file_path: it empties the cache as well as
 * moving the file.
 */
#include "route_store/model_ratings.hpp"

#include "testkit/provider_stubs.hpp"
#include "util/test_tempdir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velk::model_ratings {
namespace {

using nlohmann::json;

class RatingsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_file_path(dir.path() / "model_ratings.json"); }
  void TearDown() override { set_file_path(std::nullopt); }
  RefreshOptions at(std::int64_t now) {
    RefreshOptions o;
    o.base_url = cloud.base_url();
    o.now_secs = now;
    return o;
  }
  util::testing::TempDir dir;
  testkit::CloudStub cloud;
};

TEST_F(RatingsTest, RefreshKeepsKnownKindsAndStoresTheSet) {
  // Of the four kinds only two survive: "telepathy" is no task kind and 12 is above 10, while
  // "math" stays with level 0. The answer's own "fetched" of 1 must give way to the time of the
  // refresh.
  json reply = {{"version", 3},
                {"models",
                 {{"qwen/qwen3-235b-a22b:free",
                   {{"caps", {{"code_project", 9}, {"telepathy", 8}, {"chat", 12}, {"math", 0}}},
                    {"speed", "fast"},
                    {"price_tier", "free"},
                    {"unknown", true}}}}},
                {"fetched", 1}};
  cloud.push_ratings(testkit::json_reply(reply));
  refresh(at(1'000'000));
  auto r = cached();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 3);
  EXPECT_EQ(r->fetched, 1'000'000);
  EXPECT_EQ(r->models.at("qwen/qwen3-235b-a22b:free").caps,
            (std::map<std::string, std::uint8_t>{{"code_project", 9}, {"math", 0}}));
  std::ifstream in(file_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            R"({"version":3,"models":{"qwen/qwen3-235b-a22b:free":{"caps":{"code_project":9,"math":0},"speed":"fast","price_tier":"free"}},"fetched":1000000})");
  // Within a day no request; after a day one.
  refresh(at(1'000'000 + 86'399));
  EXPECT_EQ(cloud.request_count(), 1u);
  // Exactly 86'400 seconds after the first fetch the set is old. The lookups below still expect
  // its levels.
  refresh(at(1'000'000 + 86'400));
  EXPECT_EQ(cloud.request_count(), 2u);

  // The lookups: exact id, else the rating key.
  EXPECT_EQ(router::rated_level("qwen/qwen3-235b-a22b:free", "code_project"), std::make_pair(true, std::uint8_t{9}));
  // Not an exact id, but both sides reduce to the key "qwen3-235b-a22b".
  EXPECT_EQ(router::rated_level("other/QWEN3-235B-A22B", "math"), std::make_pair(true, std::uint8_t{0}));
  EXPECT_EQ(router::rated_level("other/qwen3-235b-a22b", "writing"), std::make_pair(false, std::uint8_t{0}));
  EXPECT_EQ(router::rating_key("llama3.2:3b"), "3b");
  EXPECT_EQ(router::speed_rank("normal"), 1);
  // The file is still intact here; the mark alone hides the ratings.
  mark_damaged();
  EXPECT_FALSE(cached());
  EXPECT_EQ(router::rated_level("qwen/qwen3-235b-a22b:free", "code_project"), std::make_pair(false, std::uint8_t{0}));
}

TEST_F(RatingsTest, ErrorsNeverReplaceTheStoredSet) {
  json good = {{"version", 1}, {"models", {{"m", {{"caps", {{"chat", 5}}}}}}}};
  cloud.push_ratings(testkit::json_reply(good));
  const std::int64_t start = 1'000'000'000;
  refresh(at(start));
  ASSERT_EQ(cached()->models.size(), 1u);
  std::int64_t now = start;
  // The first and third answers fail on their status, the second for want of "models", the fourth
  // as invalid JSON, and the last because "caps" is not an object.
  for (auto bad : {testkit::json_reply(json{{"error", {{"message", "nope"}}}}, 500),
                   testkit::json_reply(json{{"error", "maintenance"}}, 200),
                   testkit::text_reply("<html>502</html>", 502), testkit::text_reply("{not json", 200),
                   testkit::json_reply(json{{"models", {{"m", {{"caps", "x"}}}}}})}) {
    // fetched stays at `start`, so each step is at least a day past it and a request really goes
    // out.
    now += 86'400;
    cloud.push_ratings(bad);
    refresh(at(now));
    EXPECT_EQ(cached()->models.count("m"), 1u) << bad.body();
    EXPECT_EQ(cached()->fetched, start);
  }
  // A fresh process loads the stored set from the file.
  set_file_path(file_path());
  // Setting the same path again emptied the cache, so this value can only come from the file.
  EXPECT_EQ(cached()->models.at("m").caps.at("chat"), 5);
}

}  // namespace
}  // namespace velk::model_ratings
