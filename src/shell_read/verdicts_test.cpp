#include "shell_read/verdicts.hpp"

#include "shell_read/test_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::shell_read {
namespace {

TEST(ReadOnly, PlainReadsStayPlain) {
  for (std::string_view line : {"ls -la",
                                "cat f",
                                "grep -rn x .",
                                "git status",
                                "git log -3",
                                "wc -l f",
                                "ls -la /tmp | grep x | wc -l",
                                "ls 2>/dev/null",
                                "find . -name '*.rs'",
                                "sort -r in.txt",
                                "git -C repo log --oneline",
                                "git stash list",
                                "git branch",
                                "git branch -a",
                                "git config user.name",
                                "git config --get user.name",
                                "git tag",
                                "git tag -l",
                                "git remote -v",
                                "git reflog",
                                "git status --short",
                                "git diff --stat HEAD~1",
                                "git show HEAD:README.md",
                                "git log --oneline -5",
                                "node --version",
                                "tree -L 2",
                                "date",
                                "date -Iseconds",
                                "[ -f x ]",
                                "cat a 2>&1",
                                "ls >&2",
                                "ls 2>&-",
                                "cat < in.txt",
                                "cat <<< 'x y'",
                                "cat <<'EOF'\n$(rm x)\nEOF",
                                "cat <<EOF\nplain $HOME text\nEOF",
                                "ls 2>/dev/null >&2",
                                "cd src && ls",
                                "rg --pre-glob '*.gz' x",
                                "sort -t o in.txt",
                                "git grep -i pattern",
                                "uniq in.txt",
                                "uniq -f 2 in.txt",
                                "hostname",
                                "hostname -I",
                                "file x.png",
                                "head -n 5 src/a.py | wc -l",
                                "echo done",
                                "pwd",
                                "diff -u a b",
                                "jq .name package.json",
                                "du -sh .",
                                "stat -c %s f",
                                "if [ -f x ]; then cat x; fi",
                                "{ ls; cat f; } 2>/dev/null",
                                "git diff --name-only | sort | uniq -c"})
    EXPECT_TRUE(is_read_only_line(line)) << line;
}

// Every form that can write, run a program or hide what runs is never read-only.
TEST(ReadOnly, WhatMayWriteOrRunIsNeverReadOnly) {
  for (std::string_view line :
       {// Not understood in full.
        "", "   ", "ls; echo 'x", "echo ${x:-<<X}\ntouch f", "echo $[1<<2]\ntouch f",
        "echo $((1<<2))", "f() { ls; }; f", "a=(1 2); ls", "cat <<EOF\nnever closed",
        // Redirections that write; substitutions; variables.
        "ls > files.txt", "echo x >> log", "cat <>f", "ls &>listing", "cat a >&out.txt",
        "cat $(which python3)", "echo $HOME", "cat \"$f\"", "ls ~/$x", "echo `date`", "cat <(ls)",
        "cat <<EOF\n$(rm x)\nEOF", "cat <<EOF\n${x:=1}\nEOF", "cat < $(touch f)",
        // Assignments and wrappers that change what runs.
        "LD_PRELOAD=/tmp/evil.so ls", "PATH=/tmp/bin:$PATH; ls", "env LD_PRELOAD=/tmp/x.so cat a",
        "sudo ls", "sudo GIT_EXTERNAL_DIFF=x git diff", "xargs ls", "xargs cat < names.txt",
        "exec ls", "eval ls", "source x", ". ./x", "bash -c 'ls'", "sh -c ls", "trap 'ls' EXIT; ls",
        "alias l=ls", "env -S 'ls'", "su -c ls", "watch ls", "nohup2 ls",
        // Options of listed programs that write, run a program or read names unseen.
        "git stash list --output=f", "git log --output=x", "git -c core.pager=evil log",
        "git -c alias.st='!rm -rf /' status", "git --config-env=core.pager=EVIL log",
        "git --exec-path=/tmp/evil status", "git diff --ext-diff", "git log --show-signature",
        "git log --textconv", "git -p log", "git help log", "git ls-remote origin",
        "git remote show origin", "git stash", "git branch new-feature", "git config user.name Bob",
        "git config --file /tmp/x --list", "git tag v1", "git commit -m x",
        "git grep -O evil pattern", "git grep --open-files-in-pager=evil x", "git -C",
        "rg --pre ./evil.sh pattern", "rg --pre=./evil.sh pattern", "rg --hostname-bin=./evil x",
        "rg -z x", "sort --files0-from=list", "sort -o out.txt in.txt", "sort -oout.txt in.txt",
        "sort -ro out.txt in.txt", "sort --compress-program=evil in.txt", "sort --out=x in.txt",
        "sort -T /tmp x", "wc --files0-from=list", "du --files0-from=list", "find . -delete",
        "find . -exec cat {} +", "find . -execdir ls ;", "find . -ok rm {} ;", "find . -fprint out",
        "find . -files0-from=list", "date -s 10:00", "date -us 10:00", "date --set=10:00",
        "tree -o out", "tree -ao out.txt", "uniq in.txt out.txt", "hostname evil",
        "hostname -F /tmp/name", "file -C -m magic", "file -f names.txt", "tail -f log",
        "xxd -r a b", "printf -v x hi", "python3 -V extra", "node script.js", "mystery-tool",
        "cat --some-new-option f", "ls --unknown", "[[ $x == y ]]", "((x++))",
        "for f in a; do cat $f; done", "cat f &> /dev/null && rm f"})
    EXPECT_FALSE(is_read_only_line(line)) << line;
}

TEST(ReadOnly, WhatALineReads) {
  struct Case {
    std::string line;
    std::vector<std::string> reads;  // word text @ folder
  };
  const std::vector<Case> cases = {
      {"cat a b", {"a@.", "b@."}},
      {"ls", {".@."}},
      {"grep -rn x src", {"src@."}},
      {"grep -f pats.txt file", {"file@.", "pats.txt@."}},
      {"wc -l < .env", {".env@."}},
      {"cd docs && cat ../.env", {"../.env@docs"}},
      {"git -C ../other log", {"../other@.", ".@."}},
      {"echo /etc/passwd", {}},
      {"git grep --file=/etc/words x", {"/etc/words@.", "x@.", ".@."}},
  };
  for (const auto& c : cases) {
    auto ro = read_only(read(c.line, "."));
    ASSERT_TRUE(ro.read_only) << c.line;
    std::vector<std::string> got;
    for (const auto& p : ro.reads)
      for (const auto& f : p.folders) got.push_back(p.word.text + "@" + f);
    std::sort(got.begin(), got.end());
    auto expected = c.reads;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.line;
  }
}

// The files an option names are the words bash hands over (a "~" expanded where bash expands
// it), and a read that follows links reads where they lead.
TEST(ReadOnly, OptionFilesAndLinksFollowed) {
  struct Case {
    std::string line;
    std::vector<std::string> reads;  // word text @ folder, "deep" when read through its links
  };
  const std::vector<Case> cases = {
      {"date -f ~/x", {"~/x@."}},
      {"date --file=~/x", {"~/x@."}},
      {"date -Iseconds -r f", {"f@."}},
      {"strings @opts bin", {"@opts@.", "bin@.", "opts@."}},
      {"grep -f ~/p f", {"~/p@.", "f@."}},
      {"grep -R x src", {"src@. deep"}},
      {"grep -r x src", {"src@."}},
      {"grep --dereference-recursive x", {".@. deep"}},
      {"rg -L x", {".@. deep"}},
      {"rg x", {".@."}},
      {"find -L . -name x", {".@. deep"}},
      {"find . -follow", {".@. deep"}},
      {"ls -RL d", {"d@. deep"}},
      {"ls -L d", {"d@."}},
      {"du -L .", {".@. deep"}},
      {"tree -l", {".@. deep"}},
      {"diff -r a b", {"a@. deep", "b@. deep"}},
      {"diff -r --no-dereference a b", {"a@.", "b@."}},
      {"cd sub && git diff", {".@sub"}},
  };
  for (const auto& c : cases) {
    auto ro = read_only(read(c.line, "."));
    ASSERT_TRUE(ro.read_only) << c.line;
    std::vector<std::string> got;
    for (const auto& p : ro.reads)
      for (const auto& f : p.folders) got.push_back(p.word.text + "@" + f + (p.deep ? " deep" : ""));
    std::sort(got.begin(), got.end());
    auto expected = c.reads;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.line;
  }
  // "~" inside an option word is no tilde prefix; as a word of its own it is.
  const auto attached = read_only(read("date --file=~/x", "."));
  ASSERT_EQ(attached.reads.size(), 1u);
  EXPECT_EQ(attached.reads[0].word.quoted.substr(0, 1), "\1");
  const auto own = read_only(read("date -f ~/x", "."));
  ASSERT_EQ(own.reads.size(), 1u);
  EXPECT_EQ(own.reads[0].word.quoted.substr(0, 1), std::string(1, '\0'));
}

// git goes up from where it runs to find its repository: in a project that is no repository of
// its own, one in a folder above it shows files outside the project (its history, HEAD:../f).
TEST(ReadOnly, GitReadsInsideOnlyWhereTheRepositoryIsTheProjects) {
  struct Case {
    std::string project;
    bool repository_above;
    std::string line;
    bool inside;
  };
  const std::string notes = "/home/velk/workspace/notes", proj = "/home/velk/workspace/proj";
  const std::vector<Case> cases = {
      {notes, true, "git log -p", false},
      {notes, true, "git show HEAD:../keep.txt", false},
      {notes, true, "git status", false},
      {notes, true, "cd . && git grep x", false},
      {notes, true, "command git log", false},
      {notes, true, "cat n.md", true},
      {notes, false, "git log -p", true},
      {proj, true, "git log -p", true},
      {proj, true, "git -C src log", true},
      {proj, true, "cd src && git status", true},
  };
  for (const auto& c : cases) {
    testing::Tree tree{c.project};
    if (c.repository_above) tree.add("/home/velk/workspace/.git", 'd');
    EXPECT_EQ(reads_only_inside(read(c.line, "."), c.project, tree.probe()), c.inside)
        << c.line << " in " << c.project << (c.repository_above ? ", a repository above" : "");
    EXPECT_EQ(tree.calls, 1) << c.line;
  }
  // A session's allow rule for the folder above lets its repository be read.
  testing::Tree tree{notes};
  tree.add("/home/velk/workspace/.git", 'd');
  EXPECT_TRUE(reads_only_inside(read("git log", "."), notes, tree.probe(), [](std::string_view p) {
    return p.starts_with("/home/velk/workspace/");
  }));
}

TEST(ReadOnly, GitConfigReadsOnlyInItsReadingForms) {
  for (std::string_view line :
       {"git config user.name", "git config --get user.name", "git config --get user.name '^B'",
        "git config --get-all user.name", "git config --get-regexp '^user'", "git config --list",
        "git config -l", "git config --local --list", "git config --show-origin --list",
        "git config --type=bool --get core.bare", "git config -z --list"})
    EXPECT_TRUE(is_read_only_line(line)) << line;
  for (std::string_view line :
       {"git config user.name Bob", "git config user.name Bob get", "git config user.name list",
        "git config --get user.name a b", "git config --list x", "git config --add user.name B",
        "git config --unset user.name", "git config --replace-all user.name B",
        "git config --rename-section user x", "git config --remove-section user",
        "git config --bool core.bare true", "git config -f .git/config user.name B",
        "git config --file=x --list", "git config --blob=HEAD:x --list",
        "git config --global --list", "git config --system --list", "git config get user.name",
        "git config list", "git config -e", "git config --get --list", "git config"})
    EXPECT_FALSE(is_read_only_line(line)) << line;
}

// Read-only git is guarded in every repository the line reaches: its folders from the line's
// "cd"s, with its own options.
TEST(Rules, GitPlacesFollowTheLinesFolders) {
  struct Case {
    std::string line;
    std::vector<std::string> places;
  };
  const std::vector<Case> cases = {
      {"cd sub && git diff", {"-C 'sub'"}},
      {"cd sub; git diff", {"-C 'sub'", ""}},
      {"(cd sub && git log) && git status", {"-C 'sub'", ""}},
      {"cd a && git -C b log", {"-C 'a' -C 'b'"}},
      {"cd /tmp/r && git status", {"-C '/tmp/r'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_only_git_places(c.line), c.places) << c.line;
  // A folder the reader cannot know leaves git unguarded: the line is not read-only.
  EXPECT_FALSE(is_read_only_line("cd \"$X\" && git diff"));
  EXPECT_FALSE(is_read_only_line("cd - && git diff"));
}

// Deny and ask rules see every command a line can run.
TEST(Rules, DenyRulesSeeEveryCommand) {
  const std::vector<std::string> deny = {"bash:rm*"};
  for (std::string_view line : {"rm -rf build && ls",
                                "echo ok; rm -rf build",
                                "echo $(rm x)",
                                "sudo rm x",
                                "bash -c 'rm x'",
                                "rm x; echo 'open",
                                "LD_PRELOAD=x rm y",
                                "eval rm x",
                                "xargs rm",
                                "x=$(( $(rm y) + 1 ))",
                                "trap 'rm -rf x' EXIT",
                                "su --command='rm x'",
                                "su -c 'rm x' root",
                                "sh -c 'rm x'",
                                "bash <<'E'\nrm -rf build\nE",
                                "bash <<< 'rm x'",
                                "echo 'rm x' | bash",
                                "cat <<'E' | sh\nrm x\nE",
                                "cat <<< 'rm x' | bash",
                                "cat <<EOF\n$(rm -rf build)\nEOF",
                                "cat < $(rm -rf build)",
                                "ls > a$(rm -rf build)",
                                "taskset 0x3 rm -rf build",
                                "chrt 10 rm -rf build",
                                "flock /tmp/lock rm -rf build",
                                "watch rm -rf build",
                                "runuser -u velk -c 'rm -rf build'",
                                "find . -exec rm -rf {} +",
                                "find . -execdir sh -c 'rm -rf build' \\;",
                                "env -S 'rm -rf build' ls",
                                "if true; then rm x; fi",
                                "for f in a; do rm $f; done",
                                "f() { rm x; }",
                                "alias del='rm -rf'",
                                "(( $(rm x) ))",
                                "[[ $(rm x) ]]",
                                "case a in a) rm x;; esac",
                                "echo `rm x`",
                                "diff <(rm x) b",
                                "$(rm x)"})
    EXPECT_TRUE(rules_match_line(deny, line)) << line;
  EXPECT_FALSE(rules_match_line(deny, "echo rm"));
  EXPECT_FALSE(rules_match_line({}, "rm x"));
  EXPECT_FALSE(rules_match_line(deny, ""));
  EXPECT_TRUE(rules_match_line({"bash:sudo"}, "sudo ls"));
  EXPECT_TRUE(rules_match_line({"bash=npm test"}, "npm test"));
}

TEST(Rules, UnseenCode) {
  for (std::string_view line :
       {"python3 -c 'import os'", "echo cm0= | base64 -d | bash", "eval \"$x\"", "$CMD x",
        "cat <<E | sh\nrm $x\nE", "cat f <<'E' | sh\nls\nE", "cat <<'E' > f | sh\nls\nE"})
    EXPECT_TRUE(runs_unseen_code(read(line, "."))) << line;
  for (std::string_view line :
       {"ls", "bash -c 'ls'", "python3 build.py", "make", "cat <<'E' | sh\nls\nE"})
    EXPECT_FALSE(runs_unseen_code(read(line, "."))) << line;
}

TEST(Rules, AllowRules) {
  const std::vector<std::string> allow = {"bash:npm test*"};
  EXPECT_TRUE(bash_allowed(allow, "npm test -- --watch"));
  EXPECT_FALSE(bash_allowed(allow, "npm install"));
  EXPECT_FALSE(bash_allowed(allow, "npm test > log"));
  EXPECT_TRUE(bash_allowed(allow, "git log && npm test"));
  EXPECT_TRUE(bash_allowed(allow, "timeout 60 npm test"));
  EXPECT_FALSE(bash_allowed(allow, "sudo npm test"));
  EXPECT_FALSE(bash_allowed(allow, "NODE_OPTIONS=--require=/tmp/x.js npm test"));
  EXPECT_FALSE(bash_allowed(allow, "npm test $(rm x)"));
  EXPECT_FALSE(bash_allowed(allow, "npm test; echo 'open"));
  EXPECT_TRUE(bash_allowed({}, "ls"));
  EXPECT_FALSE(bash_allowed({}, "npm test"));
  EXPECT_TRUE(bash_allowed({"bash:*"}, "make && ./run"));
  // A line the reader does not understand: only a rule naming it whole.
  EXPECT_TRUE(bash_allowed({"bash=eval make test"}, " eval make test"));
  EXPECT_FALSE(bash_allowed({"bash:eval make"}, "eval make test"));
  EXPECT_FALSE(bash_allowed({"bash:*"}, "eval make test"));
  EXPECT_FALSE(bash_allowed({"bash=eval make test"}, "eval make test; touch x"));
}

TEST(Rules, RiskyCommands) {
  for (std::string_view risky :
       {"git push", "git log --grep push", "npm publish", "rm -rf x", "sudo rm x", "echo $(curl x)",
        "ls && docker ps", "/usr/bin/mv a b"})
    EXPECT_TRUE(command_class(risky)) << risky;
  for (std::string_view safe :
       {"git status", "npm test", "mkfs.ext4 /dev/x", "echo rm", "cargo build"})
    EXPECT_FALSE(command_class(safe)) << safe;
}

TEST(Rules, GitPlacesOfReadOnlyLines) {
  EXPECT_EQ(read_only_git_places("git status"), std::vector<std::string>{""});
  EXPECT_EQ(read_only_git_places("git -C sub log && git --git-dir=/x/.git show"),
            (std::vector<std::string>{"-C 'sub'", "'--git-dir=/x/.git'"}));
  EXPECT_TRUE(read_only_git_places("git commit -m x").empty());
  EXPECT_TRUE(read_only_git_places("ls").empty());
}

}  // namespace
}  // namespace velk::shell_read
