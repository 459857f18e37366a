/*
 * Tests the revocation list against a stub cloud: marking and releasing installed packages, the
 * one-day cache, and falling back to the last good list. The tests move the cache file's
 * modification time instead of waiting, and count the stub's requests to tell a cached answer from
 * a fetched one.
 */
#include "skills/revocations.hpp"

#include <gtest/gtest.h>

#include "skills/test_home.hpp"
#include "testkit/skill_hosts.hpp"
#include "util/test_tempdir.hpp"

namespace velk::skills {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

struct RevocationTest : ::testing::Test {
  testing::TestHome home;
  testkit::SkillsCloudStub cloud;
  util::testing::ScopedEnv cloud_url{"VELK_CLOUD_URL", cloud.base_url()};

  // Writes the record straight into the skill folder, with no install and no signature, so a test
  // can choose digest, key and starting flag freely.
  void package(const std::string& slug, const std::string& digest, const std::string& key, bool revoked) {
    auto f = home.skill(slug, "name: " + slug + "\n");
    PackageInfo p;
    p.digest = digest;
    p.author_key = key;
    p.revoked = revoked;
    (void)memory::write_file(f / std::string(kPackageFile), package_to_json(p));
  }
  // Reads the flag from disk, not from memory. The slug must belong to a skill with a package
  // record, since both optionals are dereferenced unchecked.
  bool revoked(const std::string& slug) { return read_skill_dir(skills_dir() / slug)->package->revoked; }
  // The cache file must exist already, because this form of last_write_time throws when it fails.
  void age_cache(std::chrono::hours h) {
    fs::last_write_time(revocation_cache_path(), fs::file_time_type::clock::now() - h);
  }
};

TEST_F(RevocationTest, NoPackagesNoRequest) {
  home.skill("plain", "name: plain\n");
  apply_revocations();
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_FALSE(fs::exists(revocation_cache_path()));
}

TEST_F(RevocationTest, MarksAndReleases) {
  // One package matches by digest and has no key, one matches by key alone, and the third starts
  // revoked but is on neither list.
  std::string key(64, 'a');
  package("by-digest", "d1", "", false);
  package("by-key", "d2", key, false);
  package("released", "d3", "", true);
  // The list names the key in upper case and the record in lower case, so the match has to ignore
  // case.
  std::string upper(64, 'A');
  cloud.set_revoked({{"digests", {"d1"}}, {"keys", {upper}}});
  std::string log = util::testing::capture_stderr([] { apply_revocations(); });
  EXPECT_TRUE(revoked("by-digest"));
  EXPECT_TRUE(revoked("by-key"));
  EXPECT_FALSE(revoked("released"));
  EXPECT_NE(log.find("[VELK][SKILLS] Paket by-digest widerrufen \xE2\x80\x93 wird nicht mehr genutzt"), std::string::npos);
  EXPECT_NE(log.find("[VELK][SKILLS] Paket released wieder freigegeben"), std::string::npos);
  ASSERT_EQ(cloud.revoked_requests().size(), 1u);
  EXPECT_EQ(cloud.revoked_requests()[0].header("user-agent"), "VELK-skills");
  // The cache holds the list in compact form, with the key's case as the cloud sent it.
  EXPECT_EQ(*memory::read_file(revocation_cache_path()), R"({"digests":["d1"],"keys":[")" + upper + R"("]})");
  // Again while the cache is fresh: no request, no write, no log line.
  log = util::testing::capture_stderr([] { apply_revocations(); });
  EXPECT_EQ(cloud.revoked_requests().size(), 1u);
  EXPECT_EQ(log, "");
}

TEST_F(RevocationTest, CacheAge) {
  package("p", "d", "", false);
  cloud.set_revoked({{"digests", {"d"}}, {"keys", json::array()}});
  EXPECT_EQ(refresh_revocations().digests, (std::vector<std::string>{"d"}));
  // 23 hours is still under the limit and causes no second request; 25 hours is over it and does.
  age_cache(std::chrono::hours(23));
  refresh_revocations();
  EXPECT_EQ(cloud.revoked_requests().size(), 1u);
  age_cache(std::chrono::hours(25));
  refresh_revocations();
  EXPECT_EQ(cloud.revoked_requests().size(), 2u);
}

TEST_F(RevocationTest, BadAnswersKeepTheLastGoodList) {
  cloud.set_revoked({{"digests", {"good"}}, {"keys", json::array()}});
  refresh_revocations();
  std::string cached = *memory::read_file(revocation_cache_path());
  // Each case fails at another check: the empty object lacks both lists, the 500 answer has a
  // proper body that would clear the list if its status were ignored, and the digest 1 is not a
  // text.
  struct Case {
    json body;
    int status;
    const char* what;
  } cases[] = {
      {json::object(), 200, "an empty object"},
      {{{"digests", json::array()}, {"keys", json::array()}}, 500, "an error status"},
      {{{"digests", {1}}, {"keys", json::array()}}, 200, "a wrong type"},
  };
  for (const auto& c : cases) {
    // The cache has to be stale, or the refresh would return it without asking and the case would
    // prove nothing.
    age_cache(std::chrono::hours(25));
    cloud.set_revoked(c.body, c.status);
    EXPECT_EQ(refresh_revocations().digests, (std::vector<std::string>{"good"})) << c.what;
    EXPECT_EQ(*memory::read_file(revocation_cache_path()), cached) << c.what;
  }
  age_cache(std::chrono::hours(25));
  // A success status with a body that is not JSON must not replace the list either.
  cloud.on("GET", "/api/skills/revoked", [](const testkit::RecordedRequest&) {
    return testkit::text_reply("<html>down</html>", 200, "text/html");
  });
  EXPECT_EQ(refresh_revocations().digests, (std::vector<std::string>{"good"}));
}

TEST_F(RevocationTest, NoCloudAndNoCache) {
  // With no server and no cache file the result is an empty list, not an error.
  cloud.stop();
  EXPECT_TRUE(refresh_revocations().digests.empty());
}

}  // namespace
}  // namespace velk::skills
