// Snapshots of a fixture project in a real sandbox instance: take, compare, patch, restore, move
// and delete.
#include <gtest/gtest.h>

#include "code/exec/test_support.hpp"
#include "code/snapshot/snapshot.hpp"

namespace velk::code::snapshot {
namespace {

TEST(SnapshotIds, FortyHexDigitsOfEitherCase) {
  struct Case {
    std::string id;
    bool ok;
  };
  std::vector<Case> cases = {{std::string(40, 'a'), true},
                             {"0123456789ABCDEFabcdef0123456789abcdef01", true},
                             {std::string(39, 'a'), false},
                             {std::string(41, 'a'), false},
                             {std::string(39, 'a') + "g", false},
                             {"", false}};
  for (const Case& c : cases) {
    auto id = check_id(c.id);
    EXPECT_EQ(id.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(id.error(), "invalid snapshot");
    }
  }
}

TEST(SnapshotStore, KeyedByTheExactProjectPath) {
  // FNV-1a 64 of the empty text is the offset basis itself.
  EXPECT_EQ(store_folder(""), "/home/velk/.velk-code/snap/cbf29ce484222325");
  EXPECT_NE(store_folder("/home/velk/code/app"), store_folder("/home/velk/code/app/"));
  EXPECT_EQ(git_command("/home/velk/code/it's"),
            "git --git-dir='" + store_folder("/home/velk/code/it's") +
                "' --work-tree='/home/velk/code/it'\\''s' -c core.autocrlf=false -c core.quotepath=false -c "
                "core.safecrlf=false -c core.fsmonitor=false -c core.hooksPath=/dev/null");
}

using Snapshots = exec::testing::SandboxTest;

TEST_F(Snapshots, RecordCompareAndRestoreAFolder) {
  const std::string project = "/home/velk/code/it's";
  sh("mkdir -p \"/home/velk/code/it's/src\" && cd \"/home/velk/code/it's\" && printf 'one\\ntwo\\n' > src/a.txt && "
     "printf 'keep\\n' > gone.txt && printf '\\000\\001' > blob.bin && mkdir -p node_modules/x && "
     "printf 'dep\\n' > node_modules/x/i.js");
  auto first = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(take_snapshot(*sandbox_, project), first) << "an unchanged folder gives the same tree";
  EXPECT_TRUE(diff_stats(*sandbox_, project, *first, *first).empty());

  sh("cd \"/home/velk/code/it's\" && printf 'one\\nTWO\\nthree\\n' > src/a.txt && rm gone.txt && mkdir -p new/deep && "
     "printf 'fresh\\n' > new/deep/n.txt && printf '\\002\\003\\004' > blob.bin && printf 'later\\n' > node_modules/x/j.js");
  auto second = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(second.has_value());
  std::vector<Change> changes = diff_stats(*sandbox_, project, *first, *second);
  std::vector<Change> expected = {{"blob.bin", "M", 0, 0},
                                  {"gone.txt", "D", 0, 1},
                                  {"new/deep/n.txt", "A", 1, 0},
                                  {"src/a.txt", "M", 2, 1}};
  EXPECT_EQ(changes, expected);
  auto patch = diff_patch(*sandbox_, project, *first, *second, "src/a.txt");
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_NE(patch->find("+TWO"), std::string::npos) << *patch;
  EXPECT_EQ(patch->find("gone.txt"), std::string::npos) << "the path filter keeps to one file";
  EXPECT_EQ(diff_patch(*sandbox_, project, "nope", *second, "").error(), "invalid snapshot");

  auto restored = restore_snapshot(*sandbox_, project, *first);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(sh("cd \"/home/velk/code/it's\" && cat src/a.txt gone.txt && od -An -tx1 blob.bin && "
               "ls -d new 2>/dev/null; ls node_modules/x"),
            "one\ntwo\nkeep\n 00 01\ni.js\nj.js\n")
      << "the added file and its empty folders are gone; excluded files are left alone";
  EXPECT_TRUE(restore_snapshot(*sandbox_, project, *first).has_value()) << "restoring the current state is no change";

  // The undo of the restore: the snapshot taken before it can be restored in turn.
  EXPECT_TRUE(restore_snapshot(*sandbox_, project, *second).has_value());
  EXPECT_EQ(sh("cat \"/home/velk/code/it's/new/deep/n.txt\""), "fresh\n");
}

TEST_F(Snapshots, ARestoreThatCannotCompareIsAnError) {
  const std::string project = "/home/velk/code/app";
  sh("mkdir -p /home/velk/code/app && echo x > /home/velk/code/app/f");
  ASSERT_TRUE(take_snapshot(*sandbox_, project).has_value());
  auto unknown = restore_snapshot(*sandbox_, project, std::string(40, 'e'));
  ASSERT_FALSE(unknown.has_value()) << "a tree the store does not hold restores nothing";
  EXPECT_TRUE(unknown.error().starts_with("snapshot comparison failed")) << unknown.error();
  EXPECT_EQ(sh("cat /home/velk/code/app/f"), "x\n");
  EXPECT_EQ(restore_snapshot(*sandbox_, "/home/velk/code/missing", std::string(40, 'e')).error(), "snapshot failed");
}

TEST_F(Snapshots, AStoreMovesWithItsFolderAndGoesWithIt) {
  sh("mkdir -p /home/velk/code/a && echo x > /home/velk/code/a/f");
  auto id = take_snapshot(*sandbox_, "/home/velk/code/a");
  ASSERT_TRUE(id.has_value());
  sh("mv /home/velk/code/a /home/velk/code/b");
  adopt_snapshot(*sandbox_, "/home/velk/code/a", "/home/velk/code/b");
  sh("echo y > /home/velk/code/b/f");
  EXPECT_TRUE(restore_snapshot(*sandbox_, "/home/velk/code/b", *id).has_value());
  EXPECT_EQ(sh("cat /home/velk/code/b/f"), "x\n");
  delete_snapshot(*sandbox_, "/home/velk/code/b");
  EXPECT_EQ(sh("ls /home/velk/.velk-code/snap"), "");
}

}  // namespace
}  // namespace velk::code::snapshot
