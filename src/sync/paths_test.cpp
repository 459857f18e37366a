/*
 * Checks the rules that keep a relative path inside its root, first on strings alone and then on a
 * real folder tree. The string tests run tables of inputs through the normaliser, the name check,
 * the wildcard matcher and the include filter. The folder tests build files, links and a pipe in a
 * temporary directory, then walk to a folder and open or rename entries through the descriptor the
 * walk returned. Refusals are mostly compared by message text, so rewording an error breaks these
 * tests.
 */
#include "sync/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "util/test_tempdir.hpp"

namespace velk::sync {
namespace {

namespace fs = std::filesystem;

TEST(SyncPaths, RelativePathsAreCheckedAndNormalised) {
  struct Case {
    // A std::string rather than a C string, so that the case with a NUL in the middle keeps all
    // three of its bytes.
    std::string text;
    std::optional<std::string> out;
  } cases[] = {
      {"a/b/c.txt", "a/b/c.txt"}, {"a//b/", "a/b"}, {"a/./b", "a/b"}, {"ab:c/d:e", "ab:c/d:e"}, {".a", ".a"},
      {"", std::nullopt},        {".", std::nullopt},  {"./a", std::nullopt},  {"a/..", std::nullopt},
      {"a/../b", std::nullopt},  {"/a", std::nullopt}, {"//srv/x", std::nullopt}, {"C:a", std::nullopt},
      {"z:", std::nullopt},      {"a\\b", std::nullopt}, {std::string("a\0b", 3), std::nullopt}, {"//", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_rel_path(c.text), c.out) << c.text;
}

TEST(SyncPaths, NamesAndSplits) {
  // The explicit length 2 keeps the trailing NUL; built from the bare literal, the string would be
  // "a", which is a valid name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0", 2)}) {
    auto r = check_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "bad name");
  }
  for (std::string good : {"...", ".a", "a b"}) EXPECT_TRUE(check_name(good)) << good;
  auto split = split_rel_path("a/b/c.txt");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "a/b");
  EXPECT_EQ(split->second, "c.txt");
  split = split_rel_path("top");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "");
  EXPECT_EQ(split->second, "top");
}

// The pieces around a star may not share characters: "ab*ba" needs at least four, so "abba"
// matches with an empty star while "aba" does not.
TEST(SyncPaths, WildcardsMatchByTheirPieces) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},          {"", "", true},          {"", "a", false},         {"a*", "a", true},
      {"*a*", "bab", true},     {"ab*ba", "aba", false}, {"ab*ba", "abba", true},  {"a*b*c", "abc", true},
      {"a*b*c", "a-b-c", true}, {"a*b*c", "acb", false}, {"*.velk-part", ".velk-part", true},
      {"node_modules", "Node_Modules", false},           {"**", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(SyncPaths, IncludeFollowsOnlyThenSkip) {
  SyncRoot root{"/x"};
  SyncRoot hb = with_only(root, {"heartbeats.json"});
  EXPECT_TRUE(is_included(hb, "heartbeats.json"));
  EXPECT_TRUE(is_included(hb, "heartbeats.json/x"));
  EXPECT_FALSE(is_included(hb, "other.json"));
  // An `only` list that is present but empty lets nothing through, unlike an absent one, which
  // sets no limit.
  EXPECT_FALSE(is_included(with_only(root, {}), "anything"));

  SyncRoot tmp{"/x", {"*.tmp"}};
  EXPECT_FALSE(is_included(tmp, "a/b.tmp"));
  EXPECT_FALSE(is_included(tmp, "a.tmp/b"));
  EXPECT_TRUE(is_included(tmp, "a/b.tmpx"));
  // The empty pattern matches just an empty part. "a//b" has one between its slashes, which shows
  // that the filter sees the path as received, before normalising would drop it.
  SyncRoot empty{"/x", {""}};
  EXPECT_FALSE(is_included(empty, "a//b"));
  EXPECT_TRUE(is_included(empty, "a/b"));

  // A name left out at the top only: the folder there, never one of that name deeper down.
  SyncRoot top{"/x"};
  top.skip_top = {".trash"};
  const struct {
    const char* path;
    bool included;
  } cases[] = {
      {".trash", false},          {".trash/old-1/SKILL.md", false}, {"tidy/.trash/notes.md", true},
      {".trashy/SKILL.md", true}, {"tidy/SKILL.md", true},          {"trash/SKILL.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_included(top, c.path), c.included) << c.path;
}

class SyncFolder : public ::testing::Test {
 protected:
  fs::path at(const fs::path& rel) const { return dir_.path() / rel; }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories(at(rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  util::testing::TempDir dir_;
};

TEST_F(SyncFolder, ResolvingVerifiesEveryStep) {
  SyncRoot missing{at("nope/deeper")};
  auto r = resolve_dir(missing, "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no folder");
  EXPECT_EQ(r.error().kind, IoError::Kind::not_found);
  // With `create` the root itself and its missing parent are made too, not just the folders below
  // the root.
  ASSERT_TRUE(resolve_dir(missing, "a/b", true));
  EXPECT_TRUE(fs::is_directory(at("nope/deeper/a/b")));

  write("root/file", "x");
  fs::create_directories(at("outside"));
  fs::create_symlink(at("outside"), at("root/link"));
  SyncRoot root{at("root")};
  // Both values of `create` must give the same refusal: an existing file or link is neither
  // replaced nor followed.
  for (bool create : {false, true}) {
    for (const char* rel : {"file", "link", "file/below", "link/below"}) {
      auto walked = resolve_dir(root, rel, create);
      ASSERT_FALSE(walked) << rel;
      EXPECT_EQ(walked.error().message, "not a folder") << rel;
    }
  }
  // Had the link been followed, the creating walk to "link/below" would have left a folder here.
  EXPECT_FALSE(fs::exists(at("outside/below")));

  SyncRoot based{at("root/sub"), {}, std::nullopt, at("root")};
  ASSERT_TRUE(resolve_dir(based, "x", true));
  EXPECT_TRUE(fs::is_directory(at("root/sub/x")));
  SyncRoot outside{at("other"), {}, std::nullopt, at("root")};
  auto o = resolve_dir(outside, "", true);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "root outside base");
  // The steps from the base down to the root are verified like those below it, so a link among
  // them is refused.
  SyncRoot through_link{at("root/link/x"), {}, std::nullopt, at("root")};
  auto l = resolve_dir(through_link, "", true);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "not a folder");
}

TEST_F(SyncFolder, OpeningRefusesFoldersLinksAndSpecialFiles) {
  write("root/a.txt", "hello");
  fs::create_directories(at("root/dir"));
  fs::create_symlink(at("root/a.txt"), at("root/ln"));
  // A plain blocking open of a pipe for reading waits for a writer, and this one has none, so such
  // an open would hang the test.
  ASSERT_EQ(::mkfifo(at("root/pipe").c_str(), 0600), 0);
  SyncRoot root{at("root")};
  auto dir = resolve_dir(root, "", false);
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    OpenMode mode;
    std::string error;
  } cases[] = {
      {"dir", OpenMode::read, "not a file"},         {"ln", OpenMode::read, "symlink"},
      {"ln", OpenMode::create_truncate, "symlink"},   {"pipe", OpenMode::read, "not a file"},
      {"..", OpenMode::read, "bad name"},
  };
  for (const auto& c : cases) {
    auto f = open_in_dir(*dir, c.name, c.mode);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message, c.error) << c.name;
  }
  // This mode never creates the file, so a missing name is reported as not_found.
  auto gone = open_in_dir(*dir, "missing", OpenMode::write_existing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, IoError::Kind::not_found);
  EXPECT_TRUE(open_for_read(root, "a.txt"));
  ASSERT_TRUE(rename_in_dir(*dir, "a.txt", "b.txt"));
  EXPECT_TRUE(fs::exists(at("root/b.txt")));
  // The new name must be a single name as well; this one would move the file out of the folder.
  EXPECT_FALSE(rename_in_dir(*dir, "b.txt", "../b.txt"));
}

}  // namespace
}  // namespace velk::sync
