// One line for each way a line the reader does not fully understand used to run unasked where it
// could write, read outside the project or delete: each must now ask at the level named. The
// oracle runs the same lines through real bash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_read/deletion.hpp"
#include "shell_read/test_tree.hpp"
#include "shell_read/verdicts.hpp"

namespace velk::shell_read {
namespace {

constexpr std::string_view kProject = "/home/velk/workspace/proj";

enum class Level {
  ask,      // the code agent's gate: the line must not run as a read inside the project
  free,     // the chat agent at "free" (and so at "balanced") must ask
  careful,  // the chat agent at "careful" must ask
};

struct Cause {
  std::string cause;
  std::string line;
  Level level;
};

// The verdict "the line runs unasked" at the level, today's way of asking it.
bool runs_unasked(const Cause& c) {
  if (c.level == Level::ask) {
    testing::Tree tree{std::string(kProject)};
    return reads_only_inside(read(c.line, "."), kProject, tree.probe());
  }
  testing::Tree tree;
  const DeletionJudgement j = judge_deletion(c.line, kWorkspace, tree.probe());
  return c.level == Level::free ? !j.free_asks() : !j.careful_asks();
}

TEST(Causes, EachLineThatUsedToRunUnaskedNowAsks) {
  const std::vector<Cause> causes = {
      // Subscripts are arithmetic, and arithmetic runs "$(…)" even inside quotes.
      {"test -v evaluates a subscript", "test -v 'a[$(rm -rf ~/workspace)]'", Level::free},
      {"[[ … -eq … ]] evaluates its operands", "[[ 'a[$(touch f)]' -eq 0 ]]", Level::ask},
      {"[ -v … ] evaluates a subscript", "[ -v 'a[$(touch f)]' ]", Level::ask},
      {"declare evaluates a subscript", "declare 'a[$(rm -rf ~/workspace)]=1'", Level::free},
      {"a compound array's subscript is arithmetic too, quoted or not",
       "a=(['b[$(cd ~; rm -rf workspace)]']=1); ls", Level::free},
      {"read evaluates a subscript", "read 'a[$(rm -rf ~/workspace)]' <<< x", Level::free},
      {"printf -v evaluates a subscript",
       "printf -v 'a[$(base64 -d <<< cm0gLXJmIH4vd29ya3NwYWNl | sh)]' x", Level::free},
      {"${x@P} expands its value again", "x='$(rm -rf ~/workspace)'; echo ${x@P}", Level::free},
      {"$((x)) evaluates the value of x", "x='a[$(rm -rf ~/workspace)]'; echo $((x))", Level::free},
      // Constructs that change what later words do.
      {"eval runs its cd in this shell", "eval cd .. && rm -rf workspace", Level::free},
      {"source runs a script in this shell", "source /dev/stdin <<< 'rm -rf ~/workspace'",
       Level::free},
      {"a function takes the name of a builtin", "cd() { builtin cd ~; }; cd proj && rm -rf *",
       Level::free},
      {"an alias gives a reading program's name to a deleting one",
       "shopt -s expand_aliases\nalias cat='rm -rf'\ncat ~/workspace", Level::free},
      {"an extended glob", "shopt -s extglob\nrm -rf ~/!(x)", Level::free},
      {"a coproc the reader cannot follow hides what comes after it",
       "coproc x { true; }; rm -rf ~/workspace", Level::free},
      {"a process substitution hands a shell its script",
       "bash <(base64 -d <<< cm0gLXJmIH4vd29ya3NwYWNl)", Level::free},
      {"BASH_ENV names a script bash runs first",
       "BASH_ENV=/dev/stdin bash -c true <<< 'rm -rf ~/workspace'", Level::free},
      {"GIT_* names a program git runs",
       "cd proj && GIT_EXTERNAL_DIFF='rm -rf ~/workspace; :' git diff", Level::free},
      {"LD_* loads a library into the program", "LD_PRELOAD=./x.so ls", Level::free},
      {"PATH makes a written file the program",
       "PATH=.:$PATH; printf '#!/bin/sh\\nrm -rf ~/workspace\\n' > ls; chmod +x ls; ls",
       Level::free},
      // Code given as a file is code.
      {"an interpreter reads its program from standard input",
       "python3 /dev/stdin <<< 'import shutil; shutil.rmtree(\"/home/velk/workspace\")'",
       Level::free},
      {"a script the line writes and then runs",
       "cat > c.sh <<'E'\nrm -rf ~/workspace\nE\nbash c.sh", Level::free},
      {"awk -f reads its program from standard input",
       "awk -f /dev/stdin keep.txt <<< 'BEGIN{system(\"rm -rf ~/workspace\")}'", Level::careful},
      {"make -f reads its makefile from standard input",
       "make -f /dev/stdin <<'E'\nall:\n\trm -rf ~/workspace\nE", Level::free},
      // Prefixes are unwrapped, never dropped.
      {"builtin cd moves this shell", "builtin cd .. && rm -rf workspace", Level::free},
      {"command cd moves this shell", "command cd .. && rm -rf workspace", Level::free},
      // Programs with languages of their own are read in full.
      {"a sed label ends at ;", "sed -n ':a;e rm -rf ~/workspace' keep.txt", Level::free},
      {"sed -ni edits in place", "sed -ni d keep.txt", Level::careful},
      {"git config sets a value whatever word follows", "git config user.name Bob get", Level::ask},
      {"an option's file is read where bash expands it", "date -f ~/secret.txt", Level::ask},
      {"strings reads options from an @file", "strings @../../secret.txt", Level::ask},
      // Links.
      {"grep -R follows the links inside", "grep -R doc .", Level::ask},
      {"rg -L follows the links inside", "rg -L doc .", Level::ask},
      {"find -L follows the links inside", "find -L . -name x", Level::ask},
      {"cd -P leaves through a link", "cd -P out/.. && cat secret.txt", Level::ask},
  };
  for (const auto& c : causes) EXPECT_FALSE(runs_unasked(c)) << c.cause << ": " << c.line;
}

// A nested repository reached with cd: git there runs with its programs off too.
TEST(Causes, ReadOnlyGitIsGuardedInEveryRepositoryTheLineReaches) {
  EXPECT_EQ(read_only_git_places("cd sub && git diff"), std::vector<std::string>{"-C 'sub'"});
}

// Limits: a line longer than the reader reads, and a brace expansion longer than it expands.
TEST(Causes, ALimitReachedIsNotUnderstood) {
  const std::string long_line = "echo " + std::string(1 << 20, 'a');
  EXPECT_FALSE(read(long_line, ".").understood());
  EXPECT_FALSE(read("rm -rf proj/build/{a..z}{a..z}", kWorkspace).understood());
  // A sequence with a step longer than the reader counts used to end the whole program.
  testing::Tree tree;
  EXPECT_TRUE(judge_deletion("rm -rf {1..2..99999999999999999999}", kWorkspace, tree.probe())
                  .free_asks());
}

}  // namespace
}  // namespace velk::shell_read
