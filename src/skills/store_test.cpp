/*
 * Pins down the store on two levels: the text functions (front matter, rendering, slugs, digests)
 * run on literals, while the folder operations run in a temporary home. The folder tests write
 * skills by hand, odd ones included, and read them back through the store's own functions. Error
 * texts are compared word for word, so rewording a message in the store means changing it here
 * too.
 */
#include "skills/store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/digest.hpp"
#include "skills/test_home.hpp"

namespace velk::skills {
namespace {
namespace fs = std::filesystem;

// Keys are lower-cased and a pair of quotes around a value is dropped. An indented line, a line
// without a colon and an empty key give no field. A longer run such as "-----" closes the block as
// well, but a block that is never closed is no front matter: the whole text becomes the body.
TEST(SkillText, FrontMatterReading) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> fields;
    std::string body;
  } cases[] = {
      {"Just a body\n", {}, "Just a body"},
      {"\xEF\xBB\xBF---\nname: A\n---\nB", {{"name", "A"}}, "B"},
      {"---\nNAME: \"Quoted\"\n Pending: yes\nsource: 'x'\nno colon\n: empty key\n---\nbody", {{"name", "Quoted"}, {"source", "x"}}, "body"},
      {"---\nname: a\n-----\n\n- list item\n", {{"name", "a"}}, "- list item"},
      {"---\nname: unclosed\n", {}, "---\nname: unclosed"},
      {"---\r\nname: crlf\r\n---\r\nbody\r\n", {{"name", "crlf"}}, "body"},
  };
  for (const auto& c : cases) {
    SkillText t = parse_front_matter(c.text);
    EXPECT_EQ(t.fields, c.fields) << c.text;
    EXPECT_EQ(t.body, c.body) << c.text;
  }
}

TEST(SkillText, RenderReadsBack) {
  // White space inside the name and description shrinks to single spaces, since a line break there
  // would start a new front matter line.
  std::string md = render_skill_md("  My\n Skill ", "when\tit fits", "user", "\n  steps  \n", true);
  EXPECT_EQ(md, "---\nname: My Skill\ndescription: when it fits\nsource: user\npending: yes\n---\n\nsteps\n");
  SkillText t = parse_front_matter(md);
  EXPECT_EQ(t.fields["name"], "My Skill");
  EXPECT_EQ(t.fields["pending"], "yes");
  EXPECT_EQ(t.body, "steps");
}

// A run of other characters becomes one "-", and none is left at either end.
TEST(SkillText, Slugify) {
  EXPECT_EQ(slugify("Größe & Maß"), "groesse-mass");
  EXPECT_EQ(slugify("  --Hello, World!--  "), "hello-world");
  // Text with nothing to keep gives an empty slug, not an error, so callers have to check for it.
  EXPECT_EQ(slugify("日本語のスキル"), "");
  EXPECT_EQ(slugify(std::string(80, 'A')), std::string(60, 'a'));
  // The full slug would be 59 letters plus "-b", 61 characters. The cut at 60 leaves a trailing
  // "-", which goes too, so 59 remain.
  EXPECT_EQ(slugify(std::string(59, 'a') + " b"), std::string(59, 'a'));
  EXPECT_TRUE(valid_slug("a-1"));
  EXPECT_FALSE(valid_slug("My-Skill"));
  EXPECT_FALSE(valid_slug(std::string(61, 'a')));
}

// GoogleTest builds the fixture anew for each test, so every test starts with its own empty home.
struct StoreTest : ::testing::Test {
  testing::TestHome home;
};

TEST_F(StoreTest, ReadingAFolder) {
  auto folder = home.skill("plain", "", "");
  (void)memory::write_file(folder / "SKILL.md", "No front matter at all.");
  fs::create_directories(folder / "docs" / "sub");
  (void)memory::write_file(folder / "docs/a.md", "a");
  (void)memory::write_file(folder / "docs/sub/SKILL.md", "nested");
  (void)memory::write_file(folder / ".velk-package.json", R"({"digest": "d", "signed": "valid"})");
  auto s = read_skill_dir(folder);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "plain");
  EXPECT_EQ(s->source, "user");
  EXPECT_FALSE(s->pending);
  EXPECT_EQ(s->body, "No front matter at all.");
  // The top SKILL.md and the package record are not listed as files, but a SKILL.md further down
  // is an ordinary file.
  EXPECT_EQ(s->files, (std::vector<std::string>{"docs/a.md", "docs/sub/SKILL.md"}));
  ASSERT_TRUE(s->package);
  EXPECT_EQ(s->package->signed_state, "valid");
  EXPECT_FALSE(s->package->reviewed);

  // An empty name falls back to the slug, while an empty source stays empty because its key is
  // present. Only the exact value "yes" makes a skill pending.
  auto odd = home.skill("odd", "name:\nsource:\npending: Yes\n");
  s = read_skill_dir(odd);
  EXPECT_EQ(s->name, "odd");
  EXPECT_EQ(s->source, "");
  EXPECT_FALSE(s->pending);
  (void)memory::write_file(odd / ".velk-package.json", R"({"reviewed": "yes"})");
  // A package record that does not read leaves the skill readable, just without a package.
  EXPECT_FALSE(read_skill_dir(odd)->package);
  EXPECT_FALSE(read_skill_dir(skills_dir() / "missing"));
}

TEST_F(StoreTest, FilesAreCappedAndSorted) {
  auto folder = home.skill("many", "name: Many\n");
  // The names run from f100 to f199: equal length keeps text order and number order the same.
  for (int i = 0; i < 100; ++i) (void)memory::write_file(folder / ("f" + std::to_string(100 + i)), "x");
  auto s = read_skill_dir(folder);
  ASSERT_EQ(s->files.size(), 60u);
  EXPECT_TRUE(std::is_sorted(s->files.begin(), s->files.end()));
}

TEST_F(StoreTest, ListingAndFinding) {
  auto a = home.skill("beta", "name: My Skill\n");
  auto b = home.skill("alpha", "name: Other\n");
  auto c = home.skill("my-skill", "name: Mine\n");
  // Fixed times make the order predictable: beta is newest, and the other two tie at 1000.
  testing::TestHome::touch(a / "SKILL.md", 2000);
  testing::TestHome::touch(b / "SKILL.md", 1000);
  testing::TestHome::touch(c / "SKILL.md", 1000);
  // Neither a dot folder nor a plain file beside the skill folders counts as a skill.
  fs::create_directories(skills_dir() / ".trash");
  (void)memory::write_file(skills_dir() / "loose.txt", "x");
  auto list = list_skills();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].slug, "beta");
  EXPECT_EQ(list[1].slug, "alpha");  // same time: by slug
  EXPECT_EQ(list[2].slug, "my-skill");
  // "My Skill" is the name of beta, yet its slug form equals another skill's slug, and slugs are
  // tried before names.
  for (const char* q : {"@My Skill", "/my-skill", " my-skill "}) EXPECT_EQ(find_skill(list, q)->slug, "my-skill") << q;
  EXPECT_EQ(find_skill(list, "MY SKILL ")->slug, "my-skill");  // the slug "my-skill" wins over the name
  EXPECT_EQ(find_skill(list, "other")->slug, "alpha");
  EXPECT_FALSE(find_skill(list, "none"));
}

TEST_F(StoreTest, SavingRules) {
  // A slug given by the caller is checked as it stands and not repaired with slugify.
  EXPECT_EQ(save_skill({"My-Skill", "X", "", "user", "b"}).error(), "Not a valid skill name: My-Skill");
  EXPECT_EQ(save_skill({"", "X", "", "user", "  \n"}).error(), "A skill needs a name and instructions.");
  auto made = save_skill({"", "My Skill", "d", "agent", "steps", false, true});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->slug, "my-skill");
  EXPECT_TRUE(made->pending);
  // Without overwrite, a skill of another source blocks the save; the same source, as in the next
  // save, may replace its own.
  EXPECT_EQ(save_skill({"", "My Skill", "", "user", "x"}).error(),
            "A skill \"My Skill\" already exists (agent); choose another name.");
  EXPECT_TRUE(save_skill({"", "My Skill", "", "agent", "again"}));
  auto approved = approve_skill("my-skill");
  ASSERT_TRUE(approved);
  EXPECT_FALSE(approved->pending);
  EXPECT_EQ(approved->source, "agent");
  EXPECT_EQ(approve_skill("nope").error(), "Skill not found.");
  EXPECT_EQ(approve_skill("Bad Slug").error(), "Not a valid skill.");
  EXPECT_EQ(delete_skill("a.b").error(), "Not a valid skill.");
  // Deleting a skill that does not exist succeeds; only a malformed slug is an error.
  EXPECT_TRUE(delete_skill("never-was"));
  EXPECT_TRUE(delete_skill("my-skill"));
  EXPECT_FALSE(fs::exists(skills_dir() / "my-skill"));
}

TEST(Digest, PackageDigestRules) {
  std::string md = "---\nname: a\n---\nbody\n";
  // The digest hashes a text holding each path and the hash of its content on separate lines.
  EXPECT_EQ(package_digest(md, {}), shared::sha256_hex("SKILL.md\n" + shared::sha256_hex(md) + "\n"));
  // The order in which files are handed over must not change the digest.
  std::vector<std::pair<std::string, std::string>> files = {{"b.txt", "b"}, {"a\\x.txt", "a"}};
  std::vector<std::pair<std::string, std::string>> reversed = {files[1], files[0]};
  EXPECT_EQ(package_digest(md, files), package_digest(md, reversed));
  auto with_sig = files;
  with_sig.push_back({"SIGNATURE", "sig"});
  EXPECT_EQ(package_digest(md, files), package_digest(md, with_sig));
  EXPECT_NE(content_digest(md, files), content_digest(md, with_sig));
  files[0].second = "changed";
  EXPECT_NE(package_digest(md, files), package_digest(md, reversed));
}

TEST_F(StoreTest, SkillJsonKeys) {
  home.skill("k", "name: K\n");
  auto j = skill_json(list_skills()[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order counts here as well, because ordered_json keeps keys as inserted. A skill without a
  // package still has the key, set to null.
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "name", "description", "source", "body", "files", "updated",
                                            "pending", "package"}));
  EXPECT_TRUE(j["package"].is_null());
}

}  // namespace
}  // namespace velk::skills
