// The reader calls a line understood only when it models every option, name and input in it:
// lines that run a command through an option, an environment name, a setting written just
// before, or text handed to a program it does not know ask at every level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_read/deletion.hpp"
#include "shell_read/files.hpp"
#include "shell_read/runs.hpp"
#include "shell_read/test_tree.hpp"
#include "shell_read/verdicts.hpp"

namespace velk::shell_read {
namespace {

using testing::Tree;

struct Family {
  std::string name;
  std::vector<std::string> lines;
  bool own_rule = true;  // a rule naming the program still lets none of them run
};

// Each line asks at "free" (and so "balanced"), at "careful", and is neither read-only nor
// allowed by rules that name its program (the code gate in ask mode).
void expect_asks_everywhere(const std::vector<Family>& families) {
  Tree tree;
  for (const auto& f : families)
    for (const auto& line : f.lines) {
      const auto j = judge_deletion(line, kWorkspace, tree.probe());
      EXPECT_TRUE(j.free_asks()) << f.name << " free: " << line << " (" << j.why << ")";
      EXPECT_TRUE(j.careful_asks()) << f.name << " careful: " << line;
      EXPECT_FALSE(is_read_only_line(line)) << f.name << " read-only: " << line;
      const Reading r = read(line, kWorkspace);
      const std::string program = r.runs.empty() ? std::string() : r.runs.back().name();
      const std::vector<std::string> rules =
          f.own_rule ? std::vector<std::string>{"bash:" + program} : std::vector<std::string>{};
      EXPECT_FALSE(bash_allowed(rules, line)) << f.name << " allowed: " << line;
    }
}

TEST(Modeled, OptionsThatRunCommandsOrWriteAskAtEveryLevel) {
  expect_asks_everywhere({
      {"git",
       {"git grep --no-index -O'rm -rf ~/workspace;:' keep",
        "git grep -Ox keep",
        "git grep --open-files-in-pager=x keep",
        "git -C src grep -iO'sh x.sh' keep",
        "git fetch --upload-pack='sh x.sh' origin",
        "git ls-remote --upload-pack=x origin",
        "git clone -u 'sh x.sh' repo copy",
        "git archive --exec='sh x.sh' --remote=r HEAD",
        "git difftool -x 'sh x.sh' HEAD",
        "git log --ext-diff -p"}},
      {"rsync", {"rsync -e 'sh x.sh' a b:c", "rsync -ae'sh x.sh' a b:c", "rsync --rsh=x a b:c"}},
      {"tar",
       {"tar -xf bundle.tar --to-command='sh x.sh'",
        "tar -xf b.tar --checkpoint=1 --checkpoint-action=exec='sh x.sh'",
        "tar -I 'sh x.sh' -xf b.tar",
        "tar -Ix -xf b.tar",
        "tar --use-compress-program=x -xf b.tar"}},
      {"zip", {"zip -TT 'sh x.sh' a.zip f", "zip a.zip f -T -TT x", "zip --unzip-command=x -T a.zip f"}},
      {"make", {"make -E 'x:;sh x.sh' x", "make --eval='all:;sh x.sh'", "make -sE x", "make -s$(echo E) x",
                "make --$(echo eval)=x"}},
      {"npm", {"npm exec -c 'sh x.sh'", "npm exec --call='sh x.sh'", "npx -c 'sh x.sh'",
               "npx --call=x", "npm test --script-shell=x"}},
      {"time", {"command time -o notes.txt ls", "/usr/bin/time --output=x ls", "\\time -ao x ls"}},
  });
}

TEST(Modeled, EnvironmentNamesThatRunCodeAskAtEveryLevel) {
  expect_asks_everywhere({
      {"environment",
       {"LESSOPEN='|sh x.sh %s' less notes.txt",
        "NODE_OPTIONS='--require ./x.js' npm test",
        "PERL5OPT=-Mx perl -v",
        "PYTHONSTARTUP=x.py python3",
        "MANPAGER='sh x.sh' man ls",
        "BROWSER='sh x.sh' python3 -m webbrowser x",
        "EDITOR='sh x.sh' git commit",
        "env NODE_OPTIONS=--require=./x.js node --version",
        "export PYTHONSTARTUP=x.py; python3 -V",
        "npm_config_script_shell=x npm test"}},
  });
}

TEST(Modeled, SettingsWrittenThenUsedAskAtEveryLevel) {
  expect_asks_everywhere({
      {"settings",
       {"git config diff.external ./x.sh; git diff",
        "git config core.fsmonitor ./x.sh && git status",
        "git config alias.st '!sh x.sh'; git st",
        "git config --local core.pager 'sh x.sh'; git log",
        "echo '[core] fsmonitor = x' >> .git/config; git status",
        "npm config set script-shell ./x.sh && npm test"}},
  });
}

TEST(Modeled, CommandsHandedToUnknownProgramsAskAtEveryLevel) {
  expect_asks_everywhere({
      {"input",
       {"ed <<< '!rm -rf ~/workspace'",
        "ed notes.txt <<< '!rm -rf ..'",
        "ed <<'E'\n!rm -rf /home/velk/workspace\nE",
        "mytool 'rm -rf ../workspace'",
        "mytool --run='rm -rf ~'"},
       false},
  });
}

// The stored form of an "always" lets through only what the line it was given for did: another
// option of the same program is judged again.
TEST(Modeled, AnAlwaysRuleAllowsNoOtherOptions) {
  struct Case {
    std::string rule, line;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"bash:tar -xf", "tar -xf bundle.tar", true},
      {"bash:tar -xf", "tar -xf other.tar", true},
      {"bash:tar -xf", "tar -xf bundle.tar --to-command='touch x'", false},
      {"bash:tar -xf", "tar -xf bundle.tar -C ~/documents", false},
      {"bash:tar -xf", "tar -xzf bundle.tar", false},
      {"bash:npm test", "npm test -- --watch", true},
      {"bash:npm test", "npm test --script-shell=x", false},
      {"bash:make", "make all", true},
      {"bash:make", "make -C /tmp", false},
      {"bash=tar -xf bundle.tar", "tar -xf bundle.tar", true},
      {"bash=tar -xf bundle.tar", "tar -xf bundle.tar -C /tmp", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bash_allowed({c.rule}, c.line), c.allowed) << c.rule << " | " << c.line;
}

// Everyday work stays unasked at "free", and plain reads need no question in ask mode.
TEST(Modeled, EverydayWorkStaysUnasked) {
  Tree tree;
  for (const std::string line :
       {"npm install", "npm i", "npm ci", "pip install -r requirements.txt", "cargo build",
        "cargo test", "go test ./...", "go mod download", "go build ./...",
        "python3 -m venv .venv", "make -j4", "tar czf /tmp/src.tgz src", "tar -xzf b.tgz",
        "git commit -am 'wip'", "git add -A && git commit -m 'fix it'", "git log --oneline",
        "LANG=C sort notes.txt", "CI=1 npm test", "f=notes.txt; cat \"$f\"",
        "zip -r a.zip src", "rsync -av src/ dst/", "npx prettier --check src",
        "make -j$(nproc)", "git commit -m \"$msg\"", "go test -run=\"$t\" ./..."}) {
    const auto j = judge_deletion(line, kWorkspace, tree.probe());
    EXPECT_FALSE(j.free_asks()) << line << " (" << j.why << ")";
  }
  for (const std::string line :
       {"git grep -n keep", "git log --oneline -5", "cat notes.txt", "grep -rn x ."})
    EXPECT_TRUE(is_read_only_line(line)) << line;
}

// Brace expansion is counted before it is made: up to the bound every word is made, past it none
// is and the line is not understood.
TEST(Modeled, BracesAreCountedBeforeTheyAreMade) {
  struct Case {
    std::string word;
    std::size_t made;  // 1 with `cut`: left as it stands
    bool cut;
  };
  auto times = [](std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  const std::vector<Case> cases = {
      {"{a,{b,c}}{1..3}", 9, false},
      {"x{a,b}y{c,d}z", 4, false},
      {"{a}{b}", 1, false},
      {times("{a,b}", 8), 256, false},
      {times("{a,b}", 9), 1, true},
      {"{1..257}", 1, true},
      {times("{a,b}", 13000), 1, true},
  };
  for (const auto& c : cases) {
    bool cut = false;
    const auto made = brace_expand(read_line("echo " + c.word).commands.at(0).words.at(1), &cut);
    EXPECT_EQ(made.size(), c.made) << c.word.substr(0, 40);
    EXPECT_EQ(cut, c.cut) << c.word.substr(0, 40);
  }
  const std::string line = "rm -rf " + times("{a,b}", 13000);
  EXPECT_FALSE(read(line, kWorkspace).understood());
  Tree tree;
  EXPECT_TRUE(judge_deletion(line, kWorkspace, tree.probe()).free_asks());
}

}  // namespace
}  // namespace velk::shell_read
