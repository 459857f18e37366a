// Snapshots of a fixture project in a real sandbox instance: take, compare, patch, restore, move
// and delete.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "code/exec/test_support.hpp"
#include "code/snapshot/snapshot.hpp"
#include "helpers/unicode.hpp"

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
                "core.safecrlf=false -c core.fsmonitor=false -c core.hooksPath=/dev/null -c core.splitIndex=true -c "
                "splitIndex.sharedIndexExpire=now");
}

using Snapshots = exec::testing::SandboxTest;

// A submodule is recorded by its commit: a checkpoint starts no git in it (one that refreshed and
// wrote its index at every checkpoint, a git of its own per submodule), and a commit made in it
// is a change the next checkpoint records.
TEST_F(Snapshots, ASubmoduleIsRecordedByItsCommitAndLeftUntouched) {
  const std::string project = "/home/velk/code/withsub";
  sh("rm -rf /home/velk/code/withsub /home/velk/subsrc && git init -q -b main /home/velk/subsrc && cd /home/velk/subsrc && "
     "printf 'a\\n' > f.txt && git add f.txt && git -c user.name=T -c user.email=t@example.invalid commit -qm one && "
     "git init -q -b main /home/velk/code/withsub && cd /home/velk/code/withsub && git -c protocol.file.allow=always "
     "submodule -q add /home/velk/subsrc sub && git -c user.name=T -c user.email=t@example.invalid commit -qm sub");
  auto first = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(first.has_value());
  // The submodule's work tree changed since its index was written: a git there would write it.
  const std::string index = "stat -c '%i %Y %Z' /home/velk/code/withsub/.git/modules/sub/index";
  sh("cd /home/velk/code/withsub && printf 'b\\n' > sub/f.txt && touch -d '2001-01-01' sub/f.txt");
  const std::string before = sh(index);
  auto second = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(sh(index), before) << "the checkpoint wrote the submodule's index";
  EXPECT_EQ(sh("ls /home/velk/code/withsub/.git/modules/sub | grep -c '^sharedindex' || true"), "0\n");
  EXPECT_TRUE(diff_stats(*sandbox_, project, *first, *second).empty()) << "its work tree is the submodule's own";

  sh("cd /home/velk/code/withsub/sub && git -c user.name=T -c user.email=t@example.invalid commit -qam two");
  auto third = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(third.has_value());
  const std::vector<Change> moved = diff_stats(*sandbox_, project, *second, *third);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].path, "sub");
}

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

// What a store built from nothing records for the folder as it is now: a copy of it at a path of
// its own, snapshot once (every file read), or, with `plain`, git's own `add -A` with only the
// default exclusions, as the snapshot was first written.
class IncrementalSnapshots : public Snapshots {
 protected:
  std::string fresh(const std::string& project) {
    const std::string copy = "/home/velk/code/oracle" + std::to_string(++copies_);
    sh("rm -rf " + copy + " && cp -a " + project + " " + copy);
    auto id = take_snapshot(*sandbox_, copy);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  std::string plain(const std::string& project) {
    return std::string(helpers::trim(sh("cd " + project + " && rm -rf /tmp/plain && GIT_DIR=/tmp/plain git init -q && "
                                 "printf 'node_modules/\\n.venv/\\nvenv/\\n__pycache__/\\ntarget/\\n.next/\\n.nuxt/\\n"
                                 ".cache/\\n.turbo/\\n.gradle/\\n.velk-snap/\\n*.pyc\\n' > /tmp/plain/info/exclude && "
                                 "git --git-dir=/tmp/plain --work-tree=. -c core.autocrlf=false add -A . && "
                                 "git --git-dir=/tmp/plain --work-tree=. write-tree")));
  }
  int copies_ = 0;
};

// Each change after a snapshot of the folder is in the next one, exactly as a store that reads
// every file records it; the change list names what changed and nothing else.
TEST_F(IncrementalSnapshots, EachChangeIsRecordedAsAFreshStoreRecordsIt) {
  const std::string project = "/home/velk/code/inc";
  sh("mkdir -p /home/velk/code/inc/src /home/velk/code/inc/lib && cd /home/velk/code/inc && "
     "for i in 1 2 3 4 5 6 7 8; do echo \"line $i\" > src/f$i.txt; done && echo same > lib/a.txt && "
     "echo run > tool.sh && echo keep > lib/b.txt && echo small > data1.bin");
  auto base = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(base.has_value());
  ASSERT_EQ(*base, plain(project)) << "the first snapshot (objects written ahead) is git's own tree";
  struct Case {
    std::string name;
    std::string change;                // run in the folder after the last snapshot
    std::vector<std::string> changed;  // "<status> <path>" of the change list
  };
  const std::vector<Case> cases = {
      {"a changed file", "echo 'line 1 and more' > src/f1.txt", {"M src/f1.txt"}},
      // The same size and the file's old modification time put back: git still sees it (its
      // change time and, within the index's own second, its racy check).
      {"the same size and time", "t=$(stat -c %y src/f2.txt) && printf 'LINE 2\\n' > src/f2.txt && touch -d \"$t\" src/f2.txt",
       {"M src/f2.txt"}},
      {"a deleted file", "rm src/f3.txt", {"D src/f3.txt"}},
      {"a new folder", "mkdir -p new/deep && echo n > new/deep/n.txt && echo m > new/m.txt",
       {"A new/deep/n.txt", "A new/m.txt"}},
      {"a mode change", "chmod +x tool.sh", {"M tool.sh"}},
      {"a file made a link", "rm lib/b.txt && ln -s a.txt lib/b.txt", {"T lib/b.txt"}},
      // Over 5 MiB: left out, and only itself though its name reads as a pattern.
      {"a large new file", "head -c 5242881 /dev/zero > 'data[1].bin' && echo changed > data1.bin", {"M data1.bin"}},
      {"a large file made small", "head -c 100 /dev/zero > 'data[1].bin'", {"A data[1].bin"}},
      {"a file grown large while recorded", "head -c 5242881 /dev/zero > src/f4.txt", {"D src/f4.txt"}},
      {"another large file", "head -c 6000000 /dev/urandom > big.bin", {}},
      {"a large file deleted", "rm big.bin && echo 'line 6 again' > src/f6.txt", {"M src/f6.txt"}},
      {"nothing", "true", {}},
  };
  std::string last = *base;
  for (const Case& c : cases) {
    sh("cd " + project + " && " + c.change);
    auto now = take_snapshot(*sandbox_, project);
    ASSERT_TRUE(now.has_value()) << c.name;
    EXPECT_EQ(*now, fresh(project)) << c.name;
    std::vector<std::string> listed;
    for (const Change& change : diff_stats(*sandbox_, project, last, *now)) listed.push_back(change.status + " " + change.path);
    EXPECT_EQ(listed, c.changed) << c.name;
    last = *now;
  }
  // The same-second edit: changed right after the snapshot, keeping size and time.
  auto before = take_snapshot(*sandbox_, project);
  sh("cd " + project + " && t=$(stat -c %y src/f5.txt) && printf 'LINE 5\\n' > src/f5.txt && touch -d \"$t\" src/f5.txt");
  auto after = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
  EXPECT_EQ(*after, fresh(project));
  // Many changes at once (added by `git add -A` rather than by name).
  sh("cd " + project + " && mkdir many && for i in $(seq 1 1200); do echo $i > many/$i; done && rm src/f7.txt");
  auto many = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(*many, fresh(project));
  EXPECT_EQ(diff_stats(*sandbox_, project, *after, *many).size(), 500u) << "the change list is cut at 500";
}

// A file the sandbox user cannot read keeps its recorded state; every other change still counts.
TEST_F(IncrementalSnapshots, AnUnreadableFileDoesNotHideTheOthers) {
  const std::string project = "/home/velk/code/locked";
  sh("mkdir -p " + project + " && cd " + project + " && echo a > a.txt && echo s > secret.txt");
  auto first = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(first.has_value());
  sh("cd " + project + " && echo b > a.txt && echo new > n.txt && echo hidden > secret.txt && chmod 000 secret.txt");
  auto second = take_snapshot(*sandbox_, project);
  sh("chmod 644 " + project + "/secret.txt");
  ASSERT_TRUE(second.has_value());
  std::vector<std::string> listed;
  for (const Change& change : diff_stats(*sandbox_, project, *first, *second)) listed.push_back(change.status + " " + change.path);
  EXPECT_EQ(listed, (std::vector<std::string>{"M a.txt", "A n.txt"}));
}

// Two snapshots of one folder at once (two sessions on it) both record it whole.
TEST_F(IncrementalSnapshots, TwoSnapshotsAtOnceBothRecordTheFolder) {
  const std::string project = "/home/velk/code/both";
  sh("mkdir -p " + project + " && cd " + project + " && for i in $(seq 1 300); do echo $i > f$i; done");
  ASSERT_TRUE(take_snapshot(*sandbox_, project).has_value());
  for (int round = 0; round < 3; ++round) {
    sh("cd " + project + " && for i in $(seq 1 300); do echo r" + std::to_string(round) + " >> f$i; done");
    const std::string want = fresh(project);
    std::optional<std::string> a, b;
    std::thread one([&] { a = take_snapshot(*sandbox_, project); });
    std::thread two([&] { b = take_snapshot(*sandbox_, project); });
    one.join();
    two.join();
    EXPECT_EQ(a.value_or(""), want) << round;
    EXPECT_EQ(b.value_or(""), want) << round;
  }
}

// A restore writes the files that differ and leaves the others as they are (same inode and
// time), and the folder then reads exactly as it did, for a fresh store too.
TEST_F(IncrementalSnapshots, ARestoreWritesOnlyWhatDiffers) {
  const std::string project = "/home/velk/code/back";
  sh("mkdir -p " + project + "/d && cd " + project + " && for i in 1 2 3 4 5; do echo $i > d/f$i; done && echo x > top "
     "&& chmod +x d/f5 && echo small > grow");
  auto first = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(first.has_value());
  const std::string sums = "cd " + project + " && find . -path ./big.bin -prune -o -print0 | sort -z | "
                           "xargs -0 stat -c '%n %a %F %s' && find . -type f ! -name big.bin -print0 | sort -z | "
                           "xargs -0 sha1sum";
  const std::string was = sh(sums);
  const std::string untouched = "stat -c '%i %Y' " + project + "/d/f1 " + project + "/d/f2";
  const std::string kept = sh(untouched);
  sh("cd " + project + " && echo changed > d/f3 && rm d/f4 && chmod -x d/f5 && mkdir -p e && echo y > e/new && rm top && "
     "mkdir top && echo z > top/inner && head -c 5242881 /dev/zero > grow && head -c 5242881 /dev/zero > big.bin");
  ASSERT_TRUE(restore_snapshot(*sandbox_, project, *first).has_value());
  EXPECT_EQ(sh(sums), was) << "the grown file has its recorded content again";
  EXPECT_EQ(sh("stat -c %s " + project + "/big.bin"), "5242881\n") << "a large file is neither recorded nor removed";
  EXPECT_EQ(sh(untouched), kept) << "files that did not differ are not written again";
  EXPECT_EQ(take_snapshot(*sandbox_, project), first);
  EXPECT_EQ(fresh(project), *first);
}

// A folder whose name holds what the scripts are made from (a quote, a space, "@GIT@").
TEST_F(IncrementalSnapshots, AnyFolderNameWorks) {
  const std::string project = "/home/velk/code/it's @GIT@ @DIR@";
  const std::string q = "'/home/velk/code/it'\\''s @GIT@ @DIR@'";
  sh("mkdir -p " + q + " && echo a > " + q + "/f");
  auto first = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(first.has_value());
  sh("echo b > " + q + "/f && echo c > " + q + "/g");
  auto second = take_snapshot(*sandbox_, project);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(diff_stats(*sandbox_, project, *first, *second).size(), 2u);
  ASSERT_TRUE(restore_snapshot(*sandbox_, project, *first).has_value());
  EXPECT_EQ(sh("cat " + q + "/f; ls " + q), "a\nf\n");
}

}  // namespace
}  // namespace velk::code::snapshot
