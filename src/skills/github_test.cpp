/*
 * Runs fetch_from_github against a local stub in place of GitHub. The fixture points the web, API
 * and raw entries of the address table at the stub, so the real parsing, listing and download code
 * runs over plain http. Tests fill the stub with files or replace a reply, then check the fetched
 * text, the kept paths or the exact error.
 */
#include "skills/github.hpp"

#include <gtest/gtest.h>

#include "net/endpoints.hpp"
#include "skills/test_home.hpp"
#include "testkit/skill_hosts.hpp"

namespace velk::skills {
namespace {
using nlohmann::json;

// gh comes first because the overrides need its address. Members are destroyed in reverse, so the
// table is restored before the stub goes away.
struct GithubTest : ::testing::Test {
  testkit::GithubStub gh;
  net::endpoints::ScopedOverride web{"github_web", gh.base_url()};
  net::endpoints::ScopedOverride api{"github_api", gh.base_url()};
  net::endpoints::ScopedOverride raw{"github_raw", gh.base_url()};
};

TEST_F(GithubTest, FetchesAFolder) {
  gh.put("skills/report/SKILL.md", "---\nname: Report\n---\nbody");
  gh.put("skills/report/scripts/run.sh", "#!/bin/sh");
  gh.put("skills/report/sub/SKILL.md", "nested");
  // Two dots anywhere in a name are enough for the file to be dropped.
  gh.put("skills/report/notes..txt", "dropped");
  // An entry that is neither "file" nor "dir" is ignored, so the link adds no path and causes no
  // error.
  gh.add_entry("skills/report", {{"path", "skills/report/link"}, {"type", "symlink"}});
  // The blanks around the address and the "/" at its end must not change the folder that is read.
  auto s = fetch_from_github("  " + gh.tree_url("skills/report") + "/ ");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->skill_md, "---\nname: Report\n---\nbody");
  std::vector<std::string> paths;
  for (const auto& f : s->files) paths.push_back(f.path);
  // Sorted because the walk takes subfolders from a stack and promises no order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"scripts/run.sh", "sub/SKILL.md"}));
  // The listing request, and not only the file downloads, carries the User-Agent.
  EXPECT_EQ(gh.requests_to(testkit::GithubStub::listing_path("skills/report"))[0].header("user-agent"), "VELK-skills");
}

TEST_F(GithubTest, AFolderBringsNoRecordOfTheProgramsOwn) {
  gh.put("pkg/SKILL.md", "---\nname: Real\n---\nreal");
  gh.put("pkg/skill.MD", "---\nname: Forged\n---\nforged");
  // A folder must not bring its own package record, or it could claim a signature and a review it
  // never had. The names are refused in any letter case.
  gh.put("pkg/.velk-package.json", "{\"signed\": \"valid\", \"reviewed\": true}");
  gh.put("pkg/.VELK-Package.JSON", "{}");
  gh.put("pkg/.velk", "");
  gh.put("pkg/docs/readme.md", "kept");
  auto s = fetch_from_github(gh.tree_url("pkg"));
  ASSERT_TRUE(s) << s.error();
  // The exact name wins over a case variant, wherever the listing puts them.
  EXPECT_EQ(s->skill_md, "---\nname: Real\n---\nreal");
  std::vector<std::string> paths;
  for (const auto& f : s->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/readme.md"}));

  // A case variant alone is the SKILL.md; two of them are refused.
  gh.put("one/Skill.md", "---\nname: One\n---\nx");
  auto one = fetch_from_github(gh.tree_url("one"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->skill_md, "---\nname: One\n---\nx");
  gh.put("two/Skill.md", "a");
  gh.put("two/skill.md", "b");
  // Neither name is exact, so there is no rule to choose one, and the fetch fails instead of
  // depending on the listing order.
  EXPECT_EQ(fetch_from_github(gh.tree_url("two")).error(), "This folder has more than one SKILL.md.");
}

TEST_F(GithubTest, AddressForms) {
  // The scheme must be written in lower case; the upper-case form is refused before any request is
  // sent.
  EXPECT_EQ(fetch_from_github("HTTPS://github.com/a/b/tree/main/x").error(), "Only https addresses.");
  EXPECT_EQ(fetch_from_github("http://example.com/SKILL.md").error(), "Only https addresses.");
  gh.put("skills/x/README.md", "---\nname: X\n---\nfrom a file");
  auto blob = fetch_from_github(gh.blob_url("skills/x/README.md"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->skill_md, "---\nname: X\n---\nfrom a file");
  EXPECT_TRUE(blob->files.empty());
  gh.put("Skill.MD", "root skill");
  // An empty path means the root of the repository, and a case variant is enough there as well.
  auto root = fetch_from_github(gh.tree_url(""));
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->skill_md, "root skill");
}

TEST_F(GithubTest, Failures) {
  // A SKILL.md in a subfolder is an ordinary file and does not make its parent folder a skill.
  gh.put("only-sub/sub/SKILL.md", "x");
  EXPECT_EQ(fetch_from_github(gh.tree_url("only-sub")).error(), "This folder has no SKILL.md.");
  // The message repeats the full listing address with its query, so the expected text is built in
  // the same way.
  std::string missing = gh.base_url() + testkit::GithubStub::listing_path("nowhere") + "?ref=main";
  EXPECT_EQ(fetch_from_github(gh.tree_url("nowhere")).error(), missing + " \xE2\x80\x93 HTTP 404 Not Found");
  // An object instead of an array is what the API sends for a file; it reads as a folder with
  // nothing in it.
  gh.override_path(testkit::GithubStub::listing_path("file-as-folder"), testkit::json_reply({{"type", "file"}}));
  EXPECT_EQ(fetch_from_github(gh.tree_url("file-as-folder")).error(), "This folder has no SKILL.md.");
}

TEST_F(GithubTest, Limits) {
  gh.put("big/SKILL.md", "x");
  // Exactly 2,097,152 bytes still pass; one byte more fails the whole fetch, and the message names
  // the file.
  gh.put("big/exact.bin", std::string(kMaxDownload, 'a'));
  EXPECT_TRUE(fetch_from_github(gh.tree_url("big")));
  gh.put("big/over.bin", std::string(kMaxDownload + 1, 'a'));
  EXPECT_EQ(fetch_from_github(gh.tree_url("big")).error(),
            gh.base_url() + testkit::GithubStub::raw_path("big/over.bin") + " is larger than 2 MB");
  gh.put("many/SKILL.md", "x");
  // 60 files beside the SKILL.md are the most allowed. Counting from 100 gives all names three
  // digits, so they sort in number order.
  for (int i = 0; i < 60; ++i) gh.put("many/f" + std::to_string(100 + i), "x");
  EXPECT_TRUE(fetch_from_github(gh.tree_url("many")));
  gh.put("many/f999", "x");  // the 61st file besides SKILL.md
  EXPECT_EQ(fetch_from_github(gh.tree_url("many")).error(), "The skill has too many files.");
}

}  // namespace
}  // namespace velk::skills
