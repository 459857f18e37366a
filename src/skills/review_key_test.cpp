// A build that sets the maker's review key: this binary's own definition stands for the build value
// VELK_SKILL_REVIEW_KEY (the public key of the seed 4 4 4 …), and a package the maker reviewed with
// that key previews and installs as reviewed under the default check, with no key handed in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/endpoints.hpp"
#include "shared/signatures.hpp"
#include "shared/skill_manifest.hpp"
#include "skills/check.hpp"
#include "skills/install.hpp"
#include "skills/package.hpp"
#include "skills/test_home.hpp"
#include "testkit/skill_hosts.hpp"

extern "C" {
extern const char velk_skill_review_key[] = "ca93ac1705187071d67b83c7ff0efe8108e8ec4530575d7726879333dbdabe7c";
}

namespace velk::skills {
namespace {
using nlohmann::json;

TEST(BuiltReviewKey, APackageReviewedWithTheBuildsKeyCountsAsReviewed) {
  testing::TestHome home;
  testkit::GithubStub gh;
  testkit::SkillsCloudStub cloud;
  util::testing::ScopedEnv cloud_url{"VELK_CLOUD_URL", cloud.base_url()};
  net::endpoints::ScopedOverride web{"github_web", gh.base_url()};
  net::endpoints::ScopedOverride api{"github_api", gh.base_url()};
  net::endpoints::ScopedOverride raw{"github_raw", gh.base_url()};
  shared::Seed author{}, maker{}, stranger{};
  author.fill(3);
  maker.fill(4);
  stranger.fill(5);
  ASSERT_EQ(built_in_review_key(), shared::public_key_hex(maker));
  EXPECT_EQ(CheckOptions{}.review_key, shared::public_key_hex(maker));

  const std::string skill_md = "---\nname: My Skill\ndescription: Writes reports\n---\n\nStep one.\n";
  const json manifest = {
      {"name", "My Skill"}, {"version", "1.0"}, {"author_key", shared::public_key_hex(author)}, {"permissions", {"read"}}};
  gh.put("pkg/SKILL.md", skill_md);
  gh.put("pkg/manifest.json", manifest.dump());
  const std::string digest = package_digest(skill_md, {{"manifest.json", manifest.dump()}});
  gh.put("pkg/SIGNATURE", shared::sign_hex(author, shared::skill_signed_message(digest)));

  // A review by another key is none; the maker's own is.
  cloud.set_review(digest, shared::sign_hex(stranger, shared::skill_signed_message(digest)));
  auto preview = skill_preview(gh.tree_url("pkg"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["package"]["reviewed"], false);
  cloud.set_review(digest, shared::sign_hex(maker, shared::skill_signed_message(digest)));
  preview = skill_preview(gh.tree_url("pkg"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["package"]["reviewed"], true);
  auto installed = skill_install({gh.tree_url("pkg"), (*preview)["text"], (*preview)["digest"], false});
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(installed->package);
  EXPECT_TRUE(installed->package->reviewed);
}

}  // namespace
}  // namespace velk::skills
