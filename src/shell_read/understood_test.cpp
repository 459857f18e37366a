// The reader's verdict: a line is understood only when every construct in it is one the reader
// models completely; each other line names what the reader does not follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_read/deletion.hpp"
#include "shell_read/test_tree.hpp"
#include "shell_read/verdicts.hpp"

namespace velk::shell_read {
namespace {

std::string reasons(const Reading& r) {
  std::string out;
  for (const auto& d : r.why_not_understood()) out += "[" + d + "]";
  return out;
}

TEST(Understood, WhatTheReaderModelsInFull) {
  for (std::string_view line : {"ls -la",
                                "cd proj && make",
                                "cd proj && npm test",
                                "pytest -q",
                                "python3 build.py",
                                "rm -rf build/",
                                "git commit -am 'x'",
                                "set -euo pipefail; make",
                                "set -e",
                                "set -x; ls",
                                "export CI=1 && npm test",
                                "CI=1 make",
                                "x=1; echo $x",
                                "echo ${x:-default}",
                                "echo ${#x} ${x%.txt} ${x##*/} ${x/a/b} ${x,,} ${x^}",
                                "echo $((1 + 2 * 3)) $[4<<1]",
                                "(( 0x1f + 2#101 ))",
                                "[[ -f x && $a == b ]]",
                                "[[ 3 -eq 3 ]]",
                                "[[ $# -gt 0 ]]",
                                "test -f x",
                                "[ \"$a\" = b ]",
                                "test 1 -eq 1",
                                "read -r line < f",
                                "declare -x LANG=C",
                                "export LC_ALL=\"$(echo C)\"",
                                "local_var=1",
                                "cat > c.sh <<'E'\nls\nE\nbash c.sh",
                                "bash -c 'ls'",
                                "sh -c 'cd x && ls'",
                                "find . -name '*.o' -delete",
                                "echo {a,b}{1,2}",
                                "command -v git",
                                "time make",
                                "sed -n '1,3p' f",
                                "sed 's/a/b/g;s/c/d/' f",
                                "awk '{print $1}' f",
                                "awk -F: -v x=1 '{print x}' f",
                                "coproc_like=1",
                                "cd - >/dev/null",
                                "trap 'rm -f /tmp/x' EXIT; ls",
                                "builtin cd src && ls",
                                "command cd src && ls",
                                "git -C sub status"})
    EXPECT_TRUE(read(line, kWorkspace).understood())
        << line << " " << reasons(read(line, kWorkspace));
}

TEST(Understood, WhatItDoesNotAndWhy) {
  struct Case {
    std::string line, reason;
  };
  const std::vector<Case> cases = {
      {"test -v 'a[$(rm x)]'", "test -v evaluates a subscript"},
      {"[ -v x ]", "test -v evaluates a subscript"},
      {"[[ -v x ]]", "[[ -v ]] evaluates a subscript"},
      {"[[ x -eq 0 ]]", "[[ ]] arithmetic on names"},
      {"[[ $x -lt 3 ]]", "[[ ]] arithmetic on names"},
      {"declare 'a[$(rm x)]=1'", "declare of a name the reader does not follow"},
      {"declare -n r=x", "declare -n"},
      {"declare -i n=1", "declare -i"},
      {"typeset -a a", "typeset -a"},
      {"export PATH=/tmp:$PATH", "export of a name the reader does not follow"},
      {"read 'a[$(rm x)]'", "subscript"},
      {"read PATH", "read of a name that changes what runs"},
      {"mapfile -C f -c 1 a < x", "mapfile -C runs a command"},
      {"printf -v x hi", "printf -v"},
      {"unset 'a[1]'", "subscript"},
      {"let x=1", "arithmetic on names"},
      {"wait -p pid", "wait -p"},
      {"echo ${x@P}", "parameter transformation"},
      {"echo ${!x}", "indirect expansion"},
      {"echo ${x:i}", "substring offset"},
      {"echo ${a[1]}", "subscript"},
      {"echo ${x:=1}", "assignment in an expansion"},
      {"echo $((x + 1))", "arithmetic on names"},
      {"echo $(( $y ))", "arithmetic on names"},
      {"echo $[x]", "arithmetic on names"},
      {"(( x++ ))", "arithmetic on names"},
      {"for ((i = 0; i < n; i++)); do :; done", "arithmetic on names"},
      {"a=(1 2)", "array assignment"},
      {"a[1]=x", "array assignment"},
      {"eval ls", "eval"},
      {"builtin eval ls", "eval"},
      {"\\eval ls", "eval"},
      {"source x.sh", "source"},
      {". ./x.sh", "source"},
      {"command . x.sh", "source"},
      {"f() { ls; }", "function"},
      {"function f { ls; }", "function"},
      {"alias l=ls", "alias"},
      {"shopt -s extglob", "shell options"},
      {"set -f", "shell options"},
      {"set -o posix", "shell options"},
      {"set -- a b", "shell options"},
      {"coproc ls", "coproc"},
      {"coproc x { ls; }; ls", "coproc"},
      {"cat <(ls)", "process substitution"},
      {"PATH=/tmp ls", "assignment to PATH"},
      {"BASH_ENV=x bash -c ls", "assignment to BASH_ENV"},
      {"IFS=/", "assignment to IFS"},
      {"LD_PRELOAD=x.so ls", "assignment to LD_PRELOAD"},
      {"GIT_DIR=x git status", "assignment to GIT_DIR"},
      {"env GIT_EXTERNAL_DIFF=x git diff", "assignment to GIT_EXTERNAL_DIFF"},
      {"CDPATH=.. cd x", "assignment to CDPATH"},
      {"for PATH in /tmp; do ls; done", "assignment to PATH"},
      {"PS4='$(x)'", "assignment to PS4"},
      // A program's environment holds only names known to change nothing of what it runs.
      {"FOO=1 make", "assignment to FOO"},
      {"LESSOPEN='|x %s' less f", "assignment to LESSOPEN"},
      {"declare -x A=1", "declare of a name the reader does not follow"},
      {"export A=\"$(pwd)\"", "export of a name the reader does not follow"},
      {"enable -n cd", "enable"},
      {"hash -p /tmp/x ls", "hash"},
      {"compgen -C x w", "compgen runs a command"},
      {"python3 -c 'print(1)'", "code the reader cannot see"},
      {"$cmd -rf x", "code the reader cannot see"},
      {"python3 /dev/stdin <<< 'print(1)'", "code the reader cannot see"},
      {"awk -f /dev/stdin f", "code the reader cannot see"},
      {"make -f /dev/stdin", "code the reader cannot see"},
      {"sh <(echo ls)", "process substitution"},
      {"echo ls > c.sh; python3 c.sh", "code the reader cannot see"},
      {"printf 'all:\\n\\tls\\n' > Makefile && make", "code the reader cannot see"},
      {"echo x > c.sh; ./c.sh", "code the reader cannot see"},
      {"echo 'import os' > test_x.py && pytest", "code the reader cannot see"},
      {"echo \"$x\" > c.sh; bash c.sh", "code the reader cannot see"},
      {"rm -rf x/{a..z}{a..z}", "brace expansion beyond its limit"},
      {"echo {1..2..99999999999999999999}", "brace expansion beyond its limit"},
      {"echo $\"hi\"", "locale string"},
      {"cat <<E\nnever closed", "here-document without its end"},
      {"echo 'open", "malformed"},
      {"ls; coproc x { ls; }; }", "malformed"},
      {"echo " + std::string(65 * 1024, 'a'), "a line longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    const Reading r = read(c.line, kWorkspace);
    EXPECT_FALSE(r.understood()) << c.line;
    const auto why = r.why_not_understood();
    EXPECT_NE(std::find(why.begin(), why.end(), c.reason), why.end())
        << c.line.substr(0, 80) << ": " << reasons(r);
  }
}

// A line not understood asks at "free" and "balanced" unless all it runs only reads and nothing
// it leaves aside can hide a command; "careful" asks for every one.
TEST(Understood, NotUnderstoodAsksUnlessItOnlyReads) {
  struct Case {
    std::string line;
    bool free_asks;
  };
  const std::vector<Case> cases = {
      {"a=(1 2); ls -la", false},
      {"diff <(sort proj/Makefile) <(sort keep.txt)", false},
      {"cat <(ls notes)", false},
      {"f() { ls; }; f", true},
      {"a=(1 2); rm -rf proj/build", true},
      {"cat <(rm -rf notes)", true},
      {"test -v x && ls", true},
      {"eval ls", true},
      {"PATH=/tmp ls", true},
      {"ls; echo 'open", true},
      {"coproc x { ls; }; ls", false},
      {"coproc x { rm -rf notes; }; ls", true},
      {"echo " + std::string(65 * 1024, 'a'), true},
  };
  testing::Tree tree;
  for (const auto& c : cases) {
    const DeletionJudgement j = judge_deletion(c.line, kWorkspace, tree.probe());
    EXPECT_FALSE(j.understood) << c.line.substr(0, 80);
    EXPECT_EQ(j.free_asks(), c.free_asks) << c.line.substr(0, 80) << " (" << j.why << ")";
    EXPECT_TRUE(j.careful_asks()) << c.line.substr(0, 80);
  }
}

// A script the line writes with text the reader can see, and then hands to a shell, is read as the
// shell's own script: rules see its commands, and the verdicts judge them.
TEST(Understood, AScriptTheLineWritesIsReadAsCode) {
  const std::string line = "cat > c.sh <<'E'\nrm -rf build\nE\nbash c.sh";
  EXPECT_TRUE(read(line, kWorkspace).understood());
  EXPECT_TRUE(rules_match_line({"bash:rm*"}, line));
  EXPECT_TRUE(rules_match_line({"bash:rm*"}, "echo 'rm x' > c.sh && sh ./c.sh"));
  // Something between that could change the file: the script is unseen.
  EXPECT_FALSE(read("cat > c.sh <<'E'\nls\nE\npython3 gen.py; bash c.sh", kWorkspace).understood());
}

}  // namespace
}  // namespace velk::shell_read
