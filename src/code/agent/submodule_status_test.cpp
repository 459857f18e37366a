// A project's submodules as the turn's start sees them, in the real sandbox with the guard in
// place: the context's list of changed paths and the checkpoint each give git's own answer, case by
// case, although neither asks git to resolve the commit of a submodule proved unmoved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code/agent/prompt.hpp"
#include "code/agent/test_support.hpp"
#include "code/snapshot/snapshot.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::code::agent {
namespace {

using helpers::shell_quote;

// One way a project can change between two checkpoints. The name labels failures and also selects
// the extra checks at the end of the loop, so renaming a case can switch its check off.
struct Case {
  std::string name;
  std::string change;  // run in the project once its first checkpoint is taken
};

// Runs a script with the project's settings writable, as the user's own terminal would.
std::string writable(Sandbox& sandbox, const std::string& script) {
  // With set -e a setup step that fails on its own line ends the script with an error, so a broken
  // arrangement shows here and not as a puzzling mismatch later.
  const auto out = sandbox.run_git_writable("set -e\n" + script, 300, {});
  EXPECT_EQ(out.code, 0) << script << "\n" << out.err;
  return out.out;
}

// Each case builds a project, takes a checkpoint, makes one change, and then compares the turn's
// view with plain git run in the same sandbox. The expected text is not written down: git's own
// output is the standard.
TEST(SubmodulesAtTheTurnsStart, TheContextAndTheCheckpointGiveGitsOwnAnswer) {
  testing::SandboxBox box;
  if (!box.start()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  Sandbox& sandbox = *box.sandbox;
  // Commits need an identity, which is given on the command line so no git configuration is
  // needed. Git refuses the file transport for submodule clones by default, so it is allowed here
  // for the local source repository.
  const std::string g = "git -c user.email=a@b.c -c user.name=a -c protocol.file.allow=always";
  // Two small repositories with one empty commit each: src becomes the submodules, nested is
  // cloned as a repository inside the project.
  writable(sandbox, "mkdir -p /home/velk/code && cd /home/velk/code && git init -q -b main src && " + g +
                        " -C src commit -q --allow-empty -m s && git init -q -b main nested && " + g +
                        " -C nested commit -q --allow-empty -m n");
  const std::vector<Case> cases = {
      {"nothing changed", "true"},
      {"a commit made in a submodule", "cd s1 && " + g + " commit -q --allow-empty -m two"},
      {"a commit made in a submodule below a folder", "cd deep/d1 && " + g + " commit -q --allow-empty -m two"},
      {"another branch at the same commit", "cd s2 && git checkout -q -b other"},
      {"another branch with a commit of its own",
       "cd s2 && git checkout -q -b other && " + g + " commit -q --allow-empty -m o"},
      {"detached at the same commit", "cd s3 && git checkout -q --detach"},
      {"detached with a commit of its own", "cd s3 && git checkout -q --detach && " + g + " commit -q --allow-empty -m d"},
      {"its branch only in packed-refs", "cd s1 && git pack-refs --all"},
      {"a packed branch that moved",
       "cd s1 && " + g + " commit -q --allow-empty -m p && git pack-refs --all"},
      {"a loose branch beside an older packed one", "cd s1 && git pack-refs --all && " + g + " commit -q --allow-empty -m p"},
      {"its HEAD names a branch that does not exist", "printf 'ref: refs/heads/none\\n' > .git/modules/s1/HEAD"},
      {"uninitialised", "rm -rf s2 && mkdir s2"},
      {"removed from the tree", "rm -rf s2"},
      {"a file where it was", "rm -rf s2 && printf 'x\\n' > s2"},
      {"a link where it was", "rm -rf s2 && ln -s s1 s2"},
      {"its folder reached through a link", "mv deep deep2 && ln -s deep2 deep"},
      {"removed from the index", "git rm -q --cached s3"},
      {"a moved commit staged", "cd s1 && " + g + " commit -q --allow-empty -m two && cd .. && git add s1"},
      {"a staged commit checked out back",
       "cd s1 && " + g + " commit -q --allow-empty -m two && cd .. && git add s1 && git -C s1 checkout -q HEAD~1"},
      {"its work tree changed", "printf 'x\\n' > s1/new.txt"},
      {"a repository with a .git folder of its own that moved", "cd inner && " + g + " commit -q --allow-empty -m two"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, sub1, sub2 and so on, so no case sees what an earlier one changed.
    const std::string project = "/home/velk/code/sub" + std::to_string(++n);
    const std::string p = shell_quote(project);
    // Three submodules lie at the top and one below a folder, since a nested path is found
    // differently. The clone named inner is added without being registered as a submodule and
    // keeps a real .git folder; git warns about that, and the warning is discarded.
    writable(sandbox, "rm -rf " + p + " && git init -q -b main " + p + " && cd " + p +
                          " && for s in s1 s2 s3 deep/d1; do " + g + " submodule add -q ../src $s; done && " +
                          "git clone -q ../nested inner && git add inner 2>/dev/null && printf 'x\\n' > f && git add f && " +
                          g + " commit -qm subs");
    // Puts the guard in place before the first checkpoint, so both checkpoints and the context are
    // read under it.
    ASSERT_TRUE(sandbox.keep_git_settings(project));
    const auto first = snapshot::take_snapshot(sandbox, project);
    ASSERT_TRUE(first);
    // The change goes through the writable run because many cases write below .git, with commits,
    // packed refs or a new HEAD, which the guard holds read-only for ordinary commands.
    writable(sandbox, "cd " + p + " && " + c.change);

    // git's own answer, from the project's folder.
    const auto own = sandbox.run("cd " + p + " && echo \"branch: $(git symbolic-ref --short -q HEAD)\" && "
                                 "git status --short --ignore-submodules=dirty | head -30 && git log -5 --format='%h %s'",
                                 60);
    ASSERT_EQ(own.code, 0) << own.err;
    const ProjectContext context = read_project_context(sandbox, project, false);
    // Looks for git's text as one unbroken piece, so branch, status lines and log must agree in
    // content and in order. On a detached HEAD the branch line is empty after its colon, and the
    // context has to show the same.
    EXPECT_NE(context.git.find(std::string(helpers::trim(own.out))), std::string::npos)
        << "git's own:\n" << own.out << "\nthe context's:\n" << context.git;

    // After the checkpoint git's own look finds nothing it left unrecorded.
    const auto second = snapshot::take_snapshot(sandbox, project);
    ASSERT_TRUE(second);
    // diff-files names the paths where the work tree differs from the index, here through the
    // snapshot's own git command. An empty list means the second checkpoint took in what changed.
    // Ignoring dirty submodules leaves out edits inside one, such as new.txt in s1, but still
    // reports a submodule whose commit moved.
    const auto left = sandbox.run("cd " + p + " && " + snapshot::git_command(project) +
                                      " diff-files --name-only --ignore-submodules=dirty",
                                  60);
    ASSERT_EQ(left.code, 0) << left.err;
    EXPECT_EQ(left.out, "") << "the checkpoint left out what moved";
    // Names the paths that differ between the two checkpoints, to show that the change was
    // recorded and not merely overlooked by both.
    const auto recorded = sandbox.run("cd " + p + " && " + snapshot::git_command(project) + " diff --name-only " +
                                          *first + " " + *second,
                                      60);
    // An unchanged project has to give the same checkpoint value twice.
    if (c.name == "nothing changed") {
      EXPECT_EQ(*first, *second);
    }
    // Matches the two cases whose names begin this way, at the top level and below a folder. There
    // the moved commit must appear as a difference between the checkpoints.
    if (c.name.starts_with("a commit made")) {
      EXPECT_NE(recorded.out, "") << "the commit is a change";
    }
  }
}

}  // namespace
}  // namespace velk::code::agent
