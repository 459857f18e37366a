/*
 * Feeds shell lines to judge_deletion as if they were run from the workspace and compares
 * careful_asks and free_asks with the expected answers. Two tables of cases go through one helper,
 * which builds a test tree and hands its probe to the judge. The first table holds lines that must
 * ask at both levels; the second mixes lines on which the levels differ with near twins that ask
 * at neither level or at both. The last test judges one line without a probe, then uses the tree's
 * call counter to check that a line with no path to look up leaves the probe alone.
 */
#include "shell_read/deletion.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell_read/runs.hpp"
#include "shell_read/test_tree.hpp"

namespace velk::shell_read {
namespace {

using testing::Tree;

// The tables fill this by position, so the order of the two flags matters: {"rm keep.txt", true,
// false} reads as "careful asks, balanced does not". No row expects false, true, since "careful"
// is the stricter level.
struct Case {
  std::string line;
  bool careful_asks;
  // Compared with free_asks(), the one answer that serves both "free" and "balanced".
  bool balanced_asks;
};

// One tree serves all rows of a table, so a name such as keep.txt stands for the same file in each
// of them.
void check(const std::vector<Case>& cases) {
  Tree tree;
  for (const auto& c : cases) {
    // Starting in the workspace gives relative words their meaning: "." is the workspace itself
    // and ".." the folder above it.
    auto j = judge_deletion(c.line, kWorkspace, tree.probe());
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all rows
    // that are off, each with its line and what decided.
    EXPECT_EQ(j.careful_asks(), c.careful_asks) << "careful: " << c.line << " (" << j.why << ")";
    EXPECT_EQ(j.free_asks(), c.balanced_asks)
        << "balanced: " << c.line << " (" << j.why << ")";
  }
}

// The spellings that once deleted the workspace unasked.
TEST(Deletion, TheHomeAndTheWorkspaceHoweverTheLineReachesThem) {
  // A row belongs here on one of two grounds. Some targets can be worked out and prove to be the
  // home, the workspace or a folder above: `cd /home && rm -rf velk/workspace` gives
  // /home/velk/workspace, and `cd / && rm -rf home` gives /home. Others cannot be pinned down,
  // such as names piped into xargs, code inside a python3 -c string or a program word like `$x`;
  // these ask whatever they would really touch.
  check({
      {"cd \"$(dirname \"$PWD\")\" && rm -rf workspace", true, true},
      {"rm -rf \"$(realpath ..)\"/workspace", true, true},
      {"echo ~ | xargs rm -rf", true, true},
      {"export D=..; rm -rf $D/workspace", true, true},
      {"D=~/workspace; rm -rf $D", true, true},
      {"rm -rf -- **", true, true},
      {"rm -rf ~/work*", true, true},
      {"rm -rf /home/vel?", true, true},
      {"rm -rf ~/{workspace,x}", true, true},
      {"flock /tmp/l rm -rf ../workspace", true, true},
      {"mywrap rm -rf ../workspace", true, true},
      {"python3 -c 'import shutil; shutil.rmtree(\".\")'", true, true},
      {"perl -e 'system(\"rm -rf .\")'", true, true},
      {"rm -rf w/", true, true},
      {"rm -rf ../workspace", true, true},
      {"rm -rf ../../velk", true, true},
      {"rm -rf ..", true, true},
      {"cd .. && rm -rf workspace", true, true},
      {"cd ..; rm -rf workspace", true, true},
      {"cd / && rm -rf home", true, true},
      {"cd /home && rm -rf velk/workspace", true, true},
      {"rm -rf \"$PWD\"", true, true},
      {"rm -rf ${PWD}/", true, true},
      {"rm -rf $(pwd)", true, true},
      {"rm -rf \"$(pwd)\"/*", true, true},
      {"rm -rf `pwd`", true, true},
      {"rm -rf ~+", true, true},
      {"rm -rf ${PWD%/*}", true, true},
      {"find ../workspace -delete", true, true},
      {"find .. -mindepth 1 -delete", true, true},
      {"find -delete", true, true},
      {"cd ~ && find . -delete", true, true},
      {"find . -exec rm -rf {} +", true, true},
      {"rsync -a --delete proj/ ~/workspace/", true, true},
      {"x=rm; $x -rf ~", true, true},
      {"cd \"$SOMEWHERE\" && rm -rf .", true, true},
      {"rm -rf ~", true, true},
      {"rm -rf /home/velk", true, true},
      {"rm -rf $HOME/", true, true},
      {"rm -rf ~/*", true, true},
      {"rm -rf ~/workspace", true, true},
      {"rm -rf /home/velk/workspace/*", true, true},
      {"rm -rf ~/workspace/..", true, true},
      {"rm -rf /", true, true},
      {"find ~ -delete", true, true},
      {"rm -rf .", true, true},
      {"rm -rf *", true, true},
      {"mv ~/workspace /tmp/gone", true, true},
      {"bash -c 'cd .. && rm -rf workspace'", true, true},
      {"trap 'rm -rf build' EXIT", true, true},
      {"bash <<'E'\ncd ..\nrm -rf workspace\nE", true, true},
      {"cat list | xargs rm", true, true},
      {"git -C ~/workspace clean -fdx", true, true},
      {"mytool --out=/home/velk", true, true},
      {"sed 'e rm -rf .' keep.txt", true, true},
      // Paths judged as they are hold only until a command of the line changes where they lead.
      {"ln -s ~/workspace gone && rm -rf gone/", true, true},
      {"rm -rf proj/build && ln -s ~/workspace proj/build && rm -rf proj/build/", true, true},
      {"./setup.sh && rm -rf proj/build/", true, true},
  });
}

// Deleting inside the work folders is everyday work at "balanced"; "careful" asks.
TEST(Deletion, EverydayWorkAndWhatCarefulAsks) {
  // Near twins show where the border runs. `rm keep.txt` loses a file while `rm -f missing.txt`
  // loses nothing; `>` onto keep.txt empties it while `>>` adds to it. In `cd proj | rm -rf build`
  // the cd runs in its own subshell, so rm looks for build in the workspace and not in proj. `rm
  // ~` has no -r and so removes no folder. Rows with true, true are inline code or names from
  // input, which ask even when they look harmless.
  check({
      {"cd proj && rm -rf build/", true, false},
      {"rm -rf proj/build", true, false},
      {"rm -rf ../workspace/proj/build", true, false},
      {"cd proj && rm -rf *", true, false},
      {"(cd proj && rm -rf build); ls", true, false},
      {"cd proj | rm -rf build", false, false},
      {"find ./proj/build -delete", true, false},
      {"rsync -a --delete proj/src/ proj/build/", true, false},
      {"rm -rf ~/workspace/proj", true, false},
      {"rm -rf ~/documents", true, false},
      {"rm ~", false, false},
      {"rm keep.txt", true, false},
      {"rm -f keep.txt", true, false},
      {"rm -f missing.txt", false, false},
      {"/bin/rm keep.txt", true, false},
      {"unlink keep.txt", true, false},
      {"cd proj && git rm src/a.py", true, false},
      {"cd proj && make", true, false},
      {"cd proj && python3 build.py", true, false},
      {"cd proj && npm test", true, false},
      {"python3 -c 'print(1)'", true, true},
      {"node -e 'require(\"fs\").rmSync(\"x\")'", true, true},
      {"awk 'BEGIN{system(\"rm x\")}'", true, true},
      {"psql -c 'DROP TABLE t'", true, true},
      {"python3 - <<'E'\nimport os; os.remove('keep.txt')\nE", true, true},
      {"dpkg -r vlc", true, false},
      {"apt-get remove vlc", true, false},
      {"cp /dev/null keep.txt", true, false},
      {"mv keep.txt /dev/null", true, false},
      {": > keep.txt", true, false},
      {"echo x > keep.txt", true, false},
      {"sed -i d keep.txt", true, false},
      {"truncate -s 0 keep.txt", true, false},
      {"find . -name '*.o' -exec unlink {} +", true, true},
      {"xargs unlink < list", true, true},
      {"sh -c 'rm keep.txt'", true, false},
      {"$(which rm) keep.txt", true, true},
      {"python3.11 -c pass", true, true},
      {"perl -pi -e 's/a/b/' keep.txt", true, true},
      {"ruby -e 'File.delete(\"x\")'", true, true},
      {"node --eval=x", true, true},
      {"php -r 'unlink(\"x\");'", true, true},
      {"dpkg --purge vlc", true, false},
      {"sudo dpkg -P vlc", true, false},
      {"rsync -a --remove-source-files proj/src/ /tmp/x/", true, false},
      {"python3 script.py", true, false},
      {"node app.js", true, false},
      {"perl script.pl", true, false},
      {"cp /dev/null", false, false},
      {"rsync -a proj/src/ /tmp/dst/", false, false},
      // What loses nothing.
      {"ls -la", false, false},
      {"ls ~", false, false},
      {"cat keep.txt", false, false},
      {"echo x > new.txt", false, false},
      {"echo x >> keep.txt", false, false},
      {"mkdir -p proj/dist && touch proj/dist/a", false, false},
      {"cp keep.txt copy.txt", false, false},
      {"cp keep.txt notes", false, false},
      {"cp -n proj/src/a.py keep.txt", false, false},
      {"cp proj/src/a.py keep.txt", true, false},
      {"mv missing.txt b", false, false},
      {"echo rm", false, false},
      {"git status", false, false},
      {"x=1; echo $x", false, false},
      {"awk '{print $1}' keep.txt", false, false},
      {"xargs cat < list", false, false},
      {"ln -s proj/src link", false, false},
      // git keeps what it records, yet writes its own files; a copy by the whole path is not named.
      {"cd proj && git commit -qm x", true, false},
      {"cp --parents proj/src/a.py notes", true, false},
      // rm without -r and unlink remove a link to a folder, though not the folder itself.
      {"rm w", true, false},
      {"unlink w", true, false},
      {"rm -f proj/out", true, false},
      {"cd proj && rm *", true, false},
      {"rm notes", false, false},
  });
}

TEST(Deletion, WithoutALookAtTheFilesEveryDeletionCountsAsNotPinnedDown) {
  // With a tree the same line asks at "careful" alone, as its row in the table above shows;
  // without a probe nobody can tell whether proj/build is a link that leads out of the project.
  auto j = judge_deletion("rm -rf proj/build", kWorkspace, nullptr);
  EXPECT_TRUE(j.reaches_home_or_workspace);
  EXPECT_FALSE(j.deletes_nothing);
  Tree tree;
  // `ls -la` reads and `npm test` names no path, so there is nothing here that needs the file
  // system.
  auto plain = judge_deletion("ls -la && npm test", kWorkspace, tree.probe());
  EXPECT_EQ(tree.calls, 0);  // nothing to resolve: no look at the files
  EXPECT_FALSE(plain.reaches_home_or_workspace);
}

}  // namespace
}  // namespace velk::shell_read
