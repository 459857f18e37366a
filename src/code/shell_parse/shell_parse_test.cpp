/*
 * Pins down the shell line parser and the verdicts built on it, mostly through tables of lines
 * with their expected results. The first half checks what parse_commands records for a line: the
 * simple commands, the four flags and the redirected files. The rest checks the answers derived
 * from that record: risky, read-only, allowed by a rule, matched by a deny rule. The two kinds of
 * verdict pull in opposite directions: a flag such as malformed or nested blocks a read-only or
 * allowed answer, while deny rules still look at whatever commands were recorded. A change to the
 * parser's output therefore has to satisfy both sides. Each parse starts from a fresh ParsedLine,
 * since results are appended.
 */
#include "code/shell_parse/shell_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::code::shell_parse {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// Expected values of the four ParsedLine flags. They default to false, so a case written with {}
// demands that all four stay clear, not that they are ignored. The cases set them by designated
// initializers, which C++ accepts only in declaration order, so reordering these members breaks
// rows such as {.nested = true, .redirect = true}.
struct Flags {
  bool nested = false, redirect = false, malformed = false, assigns = false;
};

// The expected commands are in completion order, not reading order: a substitution finishes before
// the command around it. So "echo $(rm -rf x)" gives rm first, then echo with the placeholder
// "$(…)" as its argument.
TEST(ShellParse, Lines) {
  struct Case {
    std::string line;
    // Words after quote removal, with wrappers and assignments already taken off. A malformed line
    // can still list commands completed before the trouble: "ls; echo 'x" yields ls and drops the
    // unfinished echo.
    Commands commands;
    Flags flags;
  };
  // Many rows come in pairs that mark a boundary. "timeout -s KILL 30 npm test" loses the option,
  // its value and the duration, but "timeout 10" has nothing left to run, so the wrapper itself is
  // recorded. With "$($($(x)))" the x sits at the third level and is recorded, followed by three
  // placeholders; one level more and x is not followed, leaving four placeholders and malformed
  // set. A quoted here-document delimiter keeps "$(touch f)" in the body as text, while a bare one
  // makes touch a command.
  std::vector<Case> cases = {
      {"", {}, {}},
      {"cd src && ls -la | head -5 ; echo done &", {{"cd", "src"}, {"ls", "-la"}, {"head", "-5"}, {"echo", "done"}}, {}},
      {"FOO=1 BAR=2 make test", {{"make", "test"}}, {.assigns = true}},
      {"FOO=1", {}, {.assigns = true}},
      {"/usr/bin/sudo -u root -- /bin/ls /tmp", {{"ls", "/tmp"}}, {}},
      {"timeout -s KILL 30 npm test", {{"npm", "test"}}, {}},
      {"timeout 10", {{"timeout", "10"}}, {}},
      {"sudo env A=1 nice -n 5 ls", {{"ls"}}, {.assigns = true}},
      // The CPU mask is the wrapper's own word: the command is what runs.
      {"taskset 0x3 ls", {{"ls"}}, {}},
      {"sudo", {{"sudo"}}, {}},
      {"echo $(rm -rf x)", {{"rm", "-rf", "x"}, {"echo", "$(…)"}}, {.nested = true}},
      {"bash -lc 'git status'", {{"git", "status"}}, {.nested = true}},
      {"bash script.sh", {{"bash", "script.sh"}}, {}},
      {"ls 2>/dev/null", {{"ls"}}, {}},
      {"make 2>&1", {{"make"}}, {}},
      {"echo x > out.txt", {{"echo", "x"}}, {.redirect = true}},
      {"echo hi>f", {{"echo", "hi"}}, {.redirect = true}},
      {"cmd &> '/dev/null'", {{"cmd"}}, {}},
      {"rm -rf build > \"out file\"", {{"rm", "-rf", "build"}}, {.redirect = true}},
      {"cat a > $(echo f)", {{"echo", "f"}, {"cat", "a"}}, {.nested = true, .redirect = true}},
      {"ls >\\/dev/null", {{"ls"}}, {}},
      {"cmd &>> log", {{"cmd"}}, {.redirect = true}},
      {"echo x >", {}, {.malformed = true}},
      {"cat <<EOF > f.txt\nrm -rf /\nEOF\nls", {{"cat"}, {"ls"}}, {.redirect = true}},
      {"cat <<-'END'\n\trm x\n\tEND\nls", {{"cat"}, {"ls"}}, {}},
      {"cat <<EOF\nnever closed\nrm -rf /", {{"cat"}}, {}},
      {"sort < in.txt", {{"sort"}}, {}},
      // A here-document starts only at an unquoted "<<" outside a here-string; its body's
      // substitutions run unless the delimiter is quoted.
      {"echo '<<X'\nrm -rf /\nX", {{"echo", "<<X"}, {"rm", "-rf", "/"}, {"X"}}, {}},
      {"echo \"<<X\"\ntouch f", {{"echo", "<<X"}, {"touch", "f"}}, {}},
      {"cat <<< X\ntouch f\nX", {{"cat"}, {"touch", "f"}, {"X"}}, {}},
      {"cat <<<'<<X'\ntouch f", {{"cat"}, {"touch", "f"}}, {}},
      {"echo a\\<<X\ntouch f", {{"echo", "a<"}, {"touch", "f"}}, {}},
      {"cat <<EOF\n$(touch f)\nEOF", {{"cat"}, {"touch", "f"}}, {.nested = true}},
      {"cat <<EOF\n`touch f`\nEOF", {{"cat"}, {"touch", "f"}}, {.nested = true}},
      {"cat <<'EOF'\n$(touch f)\nEOF", {{"cat"}}, {}},
      {"cat <<\\EOF\n$(touch f)\nEOF", {{"cat"}}, {}},
      {"cat <<A <<B\nrm a\nA\nrm b\nB\nls", {{"cat"}, {"ls"}}, {}},
      {"cat <<END-OF-TEXT\nrm -rf /\nEND-OF-TEXT\nls", {{"cat"}, {"ls"}}, {}},
      {"cat <<", {}, {.malformed = true}},
      // What a command reads from is a word like any other: its substitutions run.
      {"cat < $(touch f)", {{"touch", "f"}, {"cat"}}, {.nested = true}},
      {"cat <<<$(touch f)", {{"touch", "f"}, {"cat"}}, {.nested = true}},
      {"cat < \"a b\" c", {{"cat", "c"}}, {}},
      {"cat <", {}, {.malformed = true}},
      // Writes: ">&word" (not a number), "&>", "<>", ">|".
      {"echo x >&out.txt", {{"echo", "x"}}, {.redirect = true}},
      {"echo x >& out.txt", {{"echo", "x"}}, {.redirect = true}},
      {"echo x >&2", {{"echo", "x"}}, {}},
      {"echo x 2>&1 >&-", {{"echo", "x"}}, {}},
      {"echo x >&2x", {{"echo", "x"}}, {.redirect = true}},
      {"echo x &>out.txt", {{"echo", "x"}}, {.redirect = true}},
      {"echo x&>out.txt", {{"echo", "x"}}, {.redirect = true}},
      {"cat <>f", {{"cat"}}, {.redirect = true}},
      {"cat 3<> f", {{"cat"}}, {.redirect = true}},
      {"echo x >| f", {{"echo", "x"}}, {.redirect = true}},
      {"echo x > a$(rm y)", {{"rm", "y"}, {"echo", "x"}}, {.nested = true, .redirect = true}},
      {"echo x >\nls", {}, {.malformed = true}},
      // Wrappers: their options' values and their own operands are no command.
      {"env -S 'rm -rf x' ls", {{"rm", "-rf", "x", "ls"}}, {.nested = true}},
      {"env -S\"rm -rf x\" ls", {{"rm", "-rf", "x", "ls"}}, {.nested = true}},
      {"env --split-string='touch f' a", {{"touch", "f", "a"}}, {.nested = true}},
      {"env -iS'touch f'", {{"touch", "f"}}, {.nested = true}},
      {"env -u HOME rm x", {{"rm", "x"}}, {}},
      {"env -C /tmp rm x", {{"rm", "x"}}, {}},
      {"stdbuf -o L rm x", {{"rm", "x"}}, {}},
      {"ionice -c 3 rm x", {{"rm", "x"}}, {}},
      {"chrt 10 rm x", {{"rm", "x"}}, {}},
      {"chrt -f 10 rm x", {{"rm", "x"}}, {}},
      {"exec -a name rm x", {{"rm", "x"}}, {}},
      {"setsid rm x", {{"rm", "x"}}, {}},
      {"busybox rm x", {{"rm", "x"}}, {}},
      {"flock /tmp/l rm x", {{"rm", "x"}}, {}},
      {"flock -w 5 /tmp/l -c 'rm x'", {{"rm", "x"}}, {.nested = true}},
      {"watch -n 1 rm x", {{"rm", "x"}}, {.nested = true}},
      {"time -o report rm x", {{"rm", "x"}}, {.redirect = true}},
      {"find . -name a -exec rm -f \\; -print", {{"rm", "-f"}, {"find", ".", "-name", "a", "-exec", "rm", "-f", ";", "-print"}}, {}},
      {"echo 'unterminated", {}, {.malformed = true}},
      {"ls; echo 'x", {{"ls"}}, {.malformed = true}},
      {"echo \"a $(date) b\"", {{"date"}, {"echo", "a $(…) b"}}, {.nested = true}},
      {"echo \"open", {}, {.malformed = true}},
      {"echo `date`", {{"date"}, {"echo", "`…`"}}, {.nested = true}},
      {"a=$(( 1 + 2 ))", {}, {.nested = true, .assigns = true}},
      {"$($($($(x))))", {{"$(…)"}, {"$(…)"}, {"$(…)"}, {"$(…)"}}, {.nested = true, .malformed = true}},
      {"$($($(x)))", {{"x"}, {"$(…)"}, {"$(…)"}, {"$(…)"}}, {.nested = true}},
      {"diff <(ls a) <(ls b)", {{"ls", "a"}, {"ls", "b"}, {"diff", "<(…)", "<(…)"}}, {.nested = true}},
      {"echo a#b # comment", {{"echo", "a#b"}}, {}},
      {"ls\r", {{"ls\r"}}, {}},
      {"echo a\\\nb", {{"echo", "ab"}}, {}},
      {"echo \"\" x", {{"echo", "", "x"}}, {}},
      {"(cd a; make) || { echo failed; }", {{"cd", "a"}, {"make"}, {"echo", "failed"}}, {}},
      {"echo $(echo (", {}, {.malformed = true}},
      {"eval 'rm -rf /'", {{"rm", "-rf", "/"}}, {.nested = true}},
      {"su -c 'rm x' root", {{"rm", "x"}}, {.nested = true}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because parse_commands appends commands and sets flags on what it
    // is given; a shared object would carry one row's results into the next.
    ParsedLine p;
    parse_commands(c.line, p, 0);
    // Compares the order and every word exactly. EXPECT lets the remaining rows run after a
    // mismatch, and the streamed line tells which row failed.
    EXPECT_EQ(p.commands, c.commands) << c.line;
    // Nesting covers more than substitutions that name a command: a shell's -c script, eval and
    // even the arithmetic in "a=$(( 1 + 2 ))" set it.
    EXPECT_EQ(p.nested, c.flags.nested) << c.line;
    // Input redirection leaves this clear, and so does output to /dev/null however it is quoted,
    // as in '/dev/null' or \/dev/null. "<>" sets it, since it opens the file for writing too.
    EXPECT_EQ(p.redirect, c.flags.redirect) << c.line;
    EXPECT_EQ(p.malformed, c.flags.malformed) << c.line;
    // Set even when no command remains, as for "FOO=1", and also when the assignment is an
    // argument of env.
    EXPECT_EQ(p.assigns, c.flags.assigns) << c.line;
  }
}

TEST(ShellParse, Assignments) {
  // The first "=" ends the name, so "a_1=b=c" has the value "b=c", and "_x=" shows that the value
  // may be empty.
  for (std::string_view yes : {"A=1", "_x=", "a_1=b=c"}) EXPECT_TRUE(is_assignment(yes)) << yes;
  // In turn: an empty name, a leading digit, a character not allowed in a name, no "=" at all, and
  // an empty word.
  for (std::string_view no : {"=x", "1A=x", "A-B=x", "A", ""}) EXPECT_FALSE(is_assignment(no)) << no;
}

TEST(ShellParse, RiskyCommands) {
  // Wrappers, paths and substitutions are seen through before the name is judged. "git log --grep
  // push" counts as well, so the word push need not directly follow git.
  for (std::string_view risky : {"git push", "git log --grep push", "npm publish", "rm -rf x", "sudo rm x",
                                 "echo $(curl x)", "ls && docker ps", "/usr/bin/mv a b"})
    EXPECT_TRUE(command_class(risky)) << risky;
  // A risky name matters only in command position, which is why "echo rm" is not matched. A false
  // answer does not mean read-only: "npm test" is false here, yet bash_allowed refuses it without
  // a rule.
  for (std::string_view safe : {"git status", "npm test", "mkfs.ext4 /dev/x", "echo rm", "cargo build"})
    EXPECT_FALSE(command_class(safe)) << safe;
}

TEST(ShellParse, ReadOnlyLines) {
  struct Case {
    std::string line;
    bool read_only;
  };
  // Operands often decide the answer for the same subcommand: "git config user.name" prints a
  // value, while "git config user.name Bob" sets one. "sudo ls" passes because the wrapper is
  // removed, but "bash -c 'ls'" fails on nesting although its script only reads. Empty and blank
  // lines are false: having no commands must not pass as every command being read-only. A name
  // outside the list, such as mystery-tool, is false too.
  std::vector<Case> cases = {
      {"ls -la /tmp | grep x | wc -l", true},
      {"ls > files.txt", false},
      {"ls 2>/dev/null", true},
      {"cat $(which python3)", false},
      {"find . -name '*.rs'", true},
      {"find . -name x -delete", false},
      {"find . -exec=rm", false},
      {"find . -exec rm {} ;", false},
      {"sort -o out.txt in.txt", false},
      {"sort -oout.txt in.txt", false},
      {"sort -r in.txt", true},
      {"git -C repo log --oneline", true},
      {"git log --output=x", false},
      {"git -C", false},
      {"git stash", false},
      {"git stash list", true},
      {"git branch", true},
      {"git branch -a", true},
      {"git branch new-feature", false},
      {"git config user.name", true},
      {"git config user.name Bob", false},
      {"git config --get user.name", true},
      {"git tag", true},
      {"git tag -l", true},
      {"git tag v1", false},
      {"git remote -v", true},
      {"git remote add x y", false},
      {"git reflog", true},
      {"git status --short", true},
      {"git commit -m x", false},
      {"node --version", true},
      {"node script.js", false},
      {"python3 -V extra", false},
      {"sudo ls", true},
      {"bash -c 'ls'", false},
      {"", false},
      {"   ", false},
      {"tree -L 2", true},
      {"tree -o out", false},
      {"date", true},
      {"date -s 10:00", false},
      {"[ -f x ]", true},
      {"ls; echo 'x", false},
      {"xargs ls", true},
      {"mystery-tool", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_line(c.line), c.read_only) << c.line;
}

// Forms that read-only names can take to run another program, change the environment or write
// a file: none of them may pass without asking.
TEST(ShellParse, DangerousFormsAreNeverReadOnly) {
  // Options have to be recognized in every spelling the tools accept: joined to a value
  // ("-Oevil"), inside a cluster ("sort -ro out.txt") and as shortened long options ("--upl=evil",
  // "--se=10:00"). Plain substring or prefix checks would refuse too much, which the second list
  // guards against: "--pre-glob" is not "--pre", the o in "sort -to" is the value of -t, and the s
  // in "date -Iseconds" belongs to -I. For uniq the count of operands matters: a second one is the
  // output file, but the 2 in "-f 2" is an option's value.
  for (std::string_view line : {
           "LD_PRELOAD=/tmp/evil.so ls",
           "PATH=/tmp/bin:$PATH; ls",
           "env LD_PRELOAD=/tmp/x.so cat a",
           "sudo GIT_EXTERNAL_DIFF=x git diff",
           "git -c core.pager=evil log",
           "git -c alias.st='!rm -rf /' status",
           "git --config-env=core.pager=EVIL log",
           "git --exec-path=/tmp/evil status",
           "rg --pre ./evil.sh pattern",
           "rg --pre=./evil.sh pattern",
           "rg --hostname-bin=./evil x",
           "git grep -O evil pattern",
           "git grep -Oevil pattern",
           "git grep -iO pattern",
           "git grep --open-files-in-pager=evil x",
           "git grep --open-files=evil x",
           "git ls-remote --upload-pack=evil origin",
           "git ls-remote --upload-pack evil origin",
           "git ls-remote -u evil origin",
           "git ls-remote --upl=evil origin",
           "git log --receive-pack=x",
           "sort --compress-program=evil in.txt",
           "sort --compress-prog=evil in.txt",
           "sort --out=x in.txt",
           "sort -ro out.txt in.txt",
           "find . -exec cat {} +",
           "find . -execdir ls ;",
           "find . -ok rm {} ;",
           "eval ls",
           "su -c ls",
           "date -us 10:00",
           "date --se=10:00",
           "tree -ao out.txt",
           "uniq in.txt out.txt",
           "hostname evil",
           "hostname -F /tmp/name",
           "file -C -m magic",
       })
    EXPECT_FALSE(is_read_only_line(line)) << line;
  // Neighbours of those forms that only read stay read-only.
  for (std::string_view line : {"rg --pre-glob '*.gz' x", "sort -t o in.txt", "sort -to in.txt", "date -Iseconds",
                                "git grep -i pattern", "git ls-remote --refs origin", "uniq in.txt", "uniq -f 2 in.txt",
                                "hostname", "hostname -I", "file x.png", "git log --oneline -5"})
    EXPECT_TRUE(is_read_only_line(line)) << line;
}

// The forms that write a file or run a program are never read-only, and a deny rule sees the
// command they run.
TEST(ShellParse, WritingAndRunningFormsMeetTheirRules) {
  struct Case {
    std::string line;
    std::string deny;  // a rule that must match the line
  };
  // In the first three rows the command itself is harmless and only its redirection writes, so the
  // rule names cat or ls. In the others rm must surface as a recorded command; the last row needs
  // two steps, first taking the command out of -execdir and then parsing the script given to sh.
  std::vector<Case> cases = {
      {"cat a >&out.txt", "bash:cat*"},
      {"ls &>listing", "bash:ls*"},
      {"cat <>data.txt", "bash:cat*"},
      {"env -S 'rm -rf build' ls", "bash:rm*"},
      {"env --split-string='rm -rf build'", "bash:rm*"},
      {"env -S\"rm -rf /\" ls", "bash:rm*"},
      {"echo '<<X'\nrm -rf build\nX", "bash:rm*"},
      {"echo \"<<X\"\nrm -rf build\nX", "bash:rm*"},
      {"cat <<< '<<X'\nrm -rf build\nX", "bash:rm*"},
      {"cat <<EOF\n$(rm -rf build)\nEOF", "bash:rm*"},
      {"cat < $(rm -rf build)", "bash:rm*"},
      {"cat <<<$(rm -rf build)", "bash:rm*"},
      {"ls > a$(rm -rf build)", "bash:rm*"},
      {"taskset 0x3 rm -rf build", "bash:rm*"},
      {"env -u HOME rm -rf build", "bash:rm*"},
      {"stdbuf -o L rm -rf build", "bash:rm*"},
      {"chrt 10 rm -rf build", "bash:rm*"},
      {"exec -a x rm -rf build", "bash:rm*"},
      {"setsid rm -rf build", "bash:rm*"},
      {"flock /tmp/lock rm -rf build", "bash:rm*"},
      {"watch rm -rf build", "bash:rm*"},
      {"runuser -u velk -- rm -rf build", "bash:rm*"},
      {"runuser -u velk -c 'rm -rf build'", "bash:rm*"},
      {"chroot / rm -rf build", "bash:rm*"},
      {"find . -exec rm -rf {} +", "bash:rm*"},
      {"find . -execdir sh -c 'rm -rf build' \\;", "bash:rm*"},
  };
  for (const auto& c : cases) {
    // Both checks are needed: the first keeps the line from passing without a rule, the second
    // proves that the inner command was recorded under its own name and not merely flagged.
    EXPECT_FALSE(is_read_only_line(c.line)) << c.line;
    EXPECT_TRUE(rules_match_line({c.deny}, c.line)) << c.line;
  }
  // Their read-only neighbours stay read-only.
  for (std::string_view line : {"cat a 2>&1", "ls >&2", "ls 2>&-", "cat < in.txt", "cat <<< 'x y'", "cat <<'EOF'\n$(rm x)\nEOF",
                                "cat <<EOF\nplain $HOME text\nEOF", "ls 2>/dev/null >&2"})
    EXPECT_TRUE(is_read_only_line(line)) << line;
}

TEST(ShellParse, AllowAndDenyRules) {
  const std::vector<std::string> allow = {"bash:npm test*"};
  EXPECT_TRUE(bash_allowed(allow, "npm test -- --watch"));
  EXPECT_FALSE(bash_allowed(allow, "npm install"));
  // The rule matches the command, but a redirection blocks the line whatever the rules say. The
  // assignment and the substitution below are refused on the same grounds.
  EXPECT_FALSE(bash_allowed(allow, "npm test > log"));
  // Commands are judged one by one: git log passes as read-only and npm test through the rule.
  EXPECT_TRUE(bash_allowed(allow, "git log && npm test"));
  EXPECT_FALSE(bash_allowed(allow, "NODE_OPTIONS=--require=/tmp/x.js npm test"));
  EXPECT_FALSE(bash_allowed(allow, "npm test $(rm x)"));
  // Without rules the answer is that of is_read_only_line.
  EXPECT_TRUE(bash_allowed({}, "ls"));
  EXPECT_FALSE(bash_allowed({}, "npm test"));
  EXPECT_TRUE(bash_allowed({"bash:*"}, "make && ./run"));

  const std::vector<std::string> deny = {"bash:rm*"};
  // Deny matching ignores the flags, so lines that are nested, malformed or carry assignments are
  // still matched. In "rm x; echo 'open" the rm was recorded before the open quote was met, which
  // is enough.
  for (std::string_view line : {"echo ok; rm -rf build", "echo $(rm x)", "sudo rm x", "bash -c 'rm x'", "rm x; echo 'open",
                                "LD_PRELOAD=x rm y", "eval rm x", "xargs rm"})
    EXPECT_TRUE(rules_match_line(deny, line)) << line;
  EXPECT_FALSE(rules_match_line(deny, "echo rm"));
  EXPECT_FALSE(rules_match_line({}, "rm x"));
  // An empty line records no command, so no rule can match.
  EXPECT_FALSE(rules_match_line(deny, ""));
}

}  // namespace
}  // namespace velk::code::shell_parse

namespace velk::code::shell_parse {
namespace {

// Redirected files are recorded with the number of commands before them, so a reader can tell
// which "cd" each follows; here-strings and here-documents are text, not files.
TEST(ShellParse, RedirectedFiles) {
  struct Case {
    const char* line;
    std::vector<Redirect> files;
  };
  // The count covers completed commands only. In "cd .git && echo x >> config" cd is complete and
  // echo is not, giving 1, so config is relative to .git. Nested commands count too: inside "echo
  // $(cat < inner) > outer" inner gets 0, then cat completes and outer gets 1. "2>&1" copies a
  // descriptor and adds no file.
  const Case cases[] = {
      {"cat < in.txt > out.txt", {{"in.txt", false, 0}, {"out.txt", true, 0}}},
      {"cd .git && echo x >> config", {{"config", true, 1}}},
      {"ls &> 'all log'; cat <> rw", {{"all log", true, 0}, {"rw", true, 1}}},
      {"echo x >&file 2>&1", {{"file", true, 0}}},
      {"cat <<< text", {}},
      {"cat <<'E'\nbody\nE", {}},
      {"echo $(cat < inner) > outer", {{"inner", false, 0}, {"outer", true, 1}}},
  };
  for (const auto& c : cases) {
    ParsedLine p;
    parse_commands(c.line, p, 0);
    // ASSERT rather than EXPECT, because the loop below indexes p.files by the expected size and
    // would read past the end of a shorter result. A mismatch ends the whole test, so later rows
    // do not run.
    ASSERT_EQ(p.files.size(), c.files.size()) << c.line;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      // Field by field, since Redirect defines no equality operator; this also shows which field
      // differs.
      EXPECT_EQ(p.files[i].path, c.files[i].path) << c.line;
      EXPECT_EQ(p.files[i].writes, c.files[i].writes) << c.line;
      EXPECT_EQ(p.files[i].after, c.files[i].after) << c.line;
    }
  }
}

}  // namespace
}  // namespace velk::code::shell_parse
