/*
 * Exercises the store through real files in a temporary folder. A second DraftStore over the same
 * path stands for a restart: it has no memory of the first, so what it lists must have come from
 * disk. The cases cover replacing, dropping and file modes, refused input, and a file that cannot
 * be parsed.
 */
#include "code/drafts/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/test_tempdir.hpp"

namespace velk::code::drafts {
namespace {
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A path that cannot be examined gives 0, which no expected mode below equals.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(DraftStore, KeepsDraftsForTheNextStartPrivatelyAndForgetsThemOnceDropped) {
  util::testing::TempDir dir;
  const fs::path file = dir.path() / "drafts" / "code.json";
  {
    DraftStore store(file);
    ASSERT_TRUE(store.put({"app", "main.py", "print(2)\n", "print(1)\n"}));
    ASSERT_TRUE(store.put({"app", "notes.md", "# same", "# same"}));
    // Same folder and path as the first put, so it replaces that draft: two remain, not three.
    ASSERT_TRUE(store.put({"app", "main.py", "print(3)\n", "print(1)\n"}));
  }
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // Another store over the same file is the program after a restart.
  DraftStore again(file);
  auto list = again.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "main.py");
  EXPECT_EQ(list[0].text, "print(3)\n");
  EXPECT_EQ(list[0].base, "print(1)\n");
  // The draft of notes.md has equal text and base, so it is listed but does not count as unsaved.
  auto unsaved = again.unsaved();
  ASSERT_EQ(unsaved.size(), 1u);
  EXPECT_EQ(unsaved[0].path, "main.py");
  ASSERT_TRUE(again.drop("app", "main.py"));
  // No such draft was kept; dropping it must still succeed.
  ASSERT_TRUE(again.drop("app", "gone.py"));
  // A new store is used because `again` would answer from its own memory.
  EXPECT_EQ(DraftStore(file).list().size(), 1u);
  ASSERT_TRUE(again.drop("app", "notes.md"));
  EXPECT_FALSE(fs::exists(file)) << "nothing of the user's text stays once every draft is gone";
}

TEST(DraftStore, RefusesWhatItCannotKeepAndKeepsWhatItHad) {
  util::testing::TempDir dir;
  const fs::path file = dir.path() / "code.json";
  DraftStore store(file);
  ASSERT_TRUE(store.put({"app", "a.py", "x", "y"}));
  struct Case {
    Draft draft;
    std::string error;
  } cases[] = {
      {{"", "a.py", "x", "y"}, "missing parameter 'folder'"},
      {{"app", "", "x", "y"}, "missing parameter 'path'"},
      {{"app", std::string("a\0b", 3), "x", "y"}, "bad draft name"},
      {{"app", std::string(kMaxNameBytes + 1, 'p'), "x", "y"}, "bad draft name"},
      {{"app", "big.py", std::string(kMaxDraftBytes + 1, 'x'), ""}, "draft_too_large"},
  };
  // Each case breaks one rule. The explicit length 3 keeps the NUL inside "a\0b", and the two long
  // strings are one byte over their bounds.
  for (const Case& c : cases) {
    auto put = store.put(c.draft);
    ASSERT_FALSE(put) << c.error;
    EXPECT_EQ(put.error(), c.error);
  }
  // The draft from before the refusals must be the only one on disk.
  auto list = DraftStore(file).list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "x");
}

TEST(DraftStore, SetsAsideAFileThatDoesNotReadAndStartsEmpty) {
  util::testing::TempDir dir;
  const fs::path file = dir.path() / "code.json";
  {
    std::ofstream out(file);
    // JSON cut off in the middle of an object, so parsing must fail.
    out << "{\"version\":1,\"drafts\":[{\"folder\":\"app\"";
  }
  DraftStore store(file);
  // The first list() is what triggers the read and the renaming.
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(read_all(dir.path() / "code.json.damaged"), "{\"version\":1,\"drafts\":[{\"folder\":\"app\"");
  ASSERT_TRUE(store.put({"app", "a.py", "x", "y"}));
  EXPECT_EQ(DraftStore(file).list().size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "code.json.damaged")) << "the copy is not overwritten by the next save";
}

}  // namespace
}  // namespace velk::code::drafts
