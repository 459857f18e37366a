/*
 * Checks what the reader makes of bash lines: their words and syntactic commands through
 * read_line, the programs they run with folders and opaque marks through read, and the helpers
 * that expand braces, read probe output and build the script for bash. The line tests are tables
 * of input and expectation, and a failure prints the line it belongs to. Two helpers flatten
 * results into plain lists of words, so the order and number of commands count in those
 * comparisons. The tests hand read the starting folder "/w", from which the expected folders
 * follow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/text.hpp"
#include "shell_read/files.hpp"
#include "shell_read/line.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {
namespace {

using Words = std::vector<std::string>;
using Commands = std::vector<Words>;

Words texts(const std::vector<Word>& words) {
  Words out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// The programs a line runs, wrappers taken off, carriers (shells, eval, trap) left out.
Commands runs_of(std::string_view line) {
  Commands out;
  // A run without words is skipped, so a bare assignment such as "a=(1 $(rm z))" shows up just
  // through the substitution inside it.
  for (const auto& r : read(line, "/w").runs)
    if (!r.carrier && !r.words.empty()) out.push_back(texts(r.words));
  return out;
}

// The syntactic commands of one reading, words only.
Commands commands_of(const Line& l) {
  Commands out;
  // Commands without words stay in the list, unlike in runs_of. The redirection of a compound
  // command is recorded that way, which is why "{ ls; } 2>/dev/null | wc" expects an empty entry
  // between ls and wc.
  for (const auto& c : l.commands)
    if (!c.for_list) out.push_back(texts(c.words));
  return out;
}

TEST(ReadLine, WordsQuotesAndOperators) {
  struct Case {
    std::string line;
    Commands commands;
    // Defaults to false, so a row names it just when the line is broken.
    bool malformed = false;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"cd src && ls -la | head -5 ; echo done &",
       {{"cd", "src"}, {"ls", "-la"}, {"head", "-5"}, {"echo", "done"}}},
      {"ls -l && rm -rf 'my dir' ; echo \"a b\" | wc",
       {{"ls", "-l"}, {"rm", "-rf", "my dir"}, {"echo", "a b"}, {"wc"}}},
      {"a\\ b c\\\nd", {{"a b", "cd"}}},
      {"echo a#b # comment", {{"echo", "a#b"}}},
      {"ls\r", {{"ls\r"}}},
      {"echo \"\" x", {{"echo", "", "x"}}},
      {"echo \"a\\$b\\\\c\\\"d\"", {{"echo", "a$b\\c\"d"}}},
      {"echo $'a\\x41\\101\\u00e9\\n'", {{"echo", "aAA\xc3\xa9\n"}}},
      {"echo $'cut\\x00off'", {{"echo", "cut"}}},
      {"(cd a; make) || { echo failed; }", {{"cd", "a"}, {"make"}, {"echo", "failed"}}},
      {"echo 'unterminated", {}, true},
      {"ls; echo 'x", {{"ls"}}, true},
      {"echo \"open", {}, true},
      {"echo x >", {}, true},
      {"echo x >\nls", {}, true},
      {"ls;; ls", {{"ls"}}, true},
      {"fi", {}, true},
      {"echo $(echo (", {}, true},
      // An operator inside an array's parentheses ends the reading (it once looped for ever).
      {"a=(x ; y)", {}, true},
      {"a=(x && rm y) ls", {}, true},
      {"a=(x <y)", {}, true},
      {"{ ls; } 2>/dev/null | wc", {{"ls"}, {}, {"wc"}}},
      {"if [ -f x ]; then cat x; elif true; then :; else echo n; fi",
       {{"[", "-f", "x", "]"}, {"cat", "x"}, {"true"}, {":"}, {"echo", "n"}}},
      {"while read l; do echo \"$l\"; done < in.txt", {{"read", "l"}, {"echo", "$l"}, {}}},
      {"case $x in a|b) echo ab;; (c) rm c;; esac", {{"echo", "ab"}, {"rm", "c"}}},
      {"[[ -f x && $y < 3 ]] && echo ok",
       {{"[[", "-f", "x", "&&", "$y", "<", "3", "]]"}, {"echo", "ok"}}},
      {"time -p ! ls | wc", {{"ls"}, {"wc"}}},
  };
  for (const auto& c : cases) {
    Line l = read_line(c.line);
    EXPECT_EQ(commands_of(l), c.commands) << c.line;
    // Compared for the sound lines too, so a reader that gives up too early fails even when the
    // commands happen to match.
    EXPECT_EQ(l.malformed, c.malformed) << c.line;
  }
}

// Here-documents start only where bash starts them; their bodies are no commands, and their
// expansions run only when the delimiter is unquoted.
TEST(ReadLine, HereDocumentsAndTheTextsThatLookLikeThem) {
  struct Case {
    std::string line;
    Commands runs;
  };
  // Substitutions in a body are expected before the command that takes the body as input, in the
  // order bash runs them: "$(touch f)" inside "cat <<EOF" gives touch first, then cat. A line that
  // merely looks like a here-document must still report what follows: after echo '<<X' the next
  // line is a real rm.
  const std::vector<Case> cases = {
      {"cat <<EOF > f.txt\nrm -rf /\nEOF\nls", {{"cat"}, {"ls"}}},
      {"cat <<-'END'\n\trm x\n\tEND\nls", {{"cat"}, {"ls"}}},
      {"cat <<A <<B\nrm a\nA\nrm b\nB\nls", {{"cat"}, {"ls"}}},
      {"cat <<END-OF-TEXT\nrm -rf /\nEND-OF-TEXT\nls", {{"cat"}, {"ls"}}},
      // A delimiter with a blank around it is no delimiter: the body runs on.
      {"cat <<EOF\n EOF\nrm x\nEOF\nls", {{"cat"}, {"ls"}}},
      {"echo '<<X'\nrm -rf /\nX", {{"echo", "<<X"}, {"rm", "-rf", "/"}, {"X"}}},
      {"echo \"<<X\"\ntouch f", {{"echo", "<<X"}, {"touch", "f"}}},
      {"cat <<< X\ntouch f\nX", {{"cat"}, {"touch", "f"}, {"X"}}},
      {"echo a\\<<X\ntouch f", {{"echo", "a<"}, {"touch", "f"}}},
      // Inside "${…}", "$[…]" and "$((…))" a "<<" is no here-document.
      {"echo ${x:-<<X}\ntouch f", {{"echo", "${x:-<<X}"}, {"touch", "f"}}},
      {"echo $[1<<2]\ntouch f", {{"echo", "$[1<<2]"}, {"touch", "f"}}},
      {"echo $((1<<2))\ntouch f", {{"echo", "$((1<<2))"}, {"touch", "f"}}},
      // An arithmetic command runs no program.
      {"((x=1<<2))\ntouch f", {{"touch", "f"}}},
      {"cat <<EOF\n$(touch f)\nEOF", {{"touch", "f"}, {"cat"}}},
      {"cat <<EOF\n`touch f`\nEOF", {{"touch", "f"}, {"cat"}}},
      {"cat <<'EOF'\n$(touch f)\nEOF", {{"cat"}}},
      {"cat <<\\EOF\n$(touch f)\nEOF", {{"cat"}}},
      {"x=$(cat <<EOF\nin $(touch f)\nEOF\n); echo", {{"touch", "f"}, {"cat"}, {"echo"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_of(c.line), c.runs) << c.line;
  // A body whose delimiter never comes leaves the line not understood. The second line shows that
  // the delimiter may be the last thing in the text, without a line feed after it.
  EXPECT_FALSE(read_line("cat <<EOF\nnever closed").understood());
  EXPECT_TRUE(read_line("cat <<'E'\nbody\nE").understood());
}

TEST(Runs, WrappersScriptsAndSubstitutions) {
  struct Case {
    std::string line;
    Commands runs;
  };
  // Options of a wrapper must be skipped together with their values, or a value would pass for the
  // program: in "timeout -s KILL 30 npm test" neither KILL nor 30 is one. Wrappers stack, so "sudo
  // env A=1 nice -n 5 ls" comes down to ls, but "timeout 10" has no command behind it and stands
  // for itself. Substitutions come before the command that uses their output, and text handed to a
  // shell by -c, a here-document or "echo … |" is read as commands.
  const std::vector<Case> cases = {
      {"FOO=1 BAR=2 make test", {{"make", "test"}}},
      {"/usr/bin/sudo -u root -- /bin/ls /tmp", {{"/bin/ls", "/tmp"}}},
      {"timeout -s KILL 30 npm test", {{"npm", "test"}}},
      {"timeout 10", {{"timeout", "10"}}},
      {"sudo env A=1 nice -n 5 ls", {{"ls"}}},
      {"taskset 0x3 ls", {{"ls"}}},
      {"echo $(rm -rf x)", {{"rm", "-rf", "x"}, {"echo", "$(rm -rf x)"}}},
      {"echo \"a $(date) b\" `pwd`", {{"date"}, {"pwd"}, {"echo", "a $(date) b", "`pwd`"}}},
      {"bash -lc 'git status'", {{"git", "status"}}},
      {"bash script.sh", {{"bash", "script.sh"}}},
      {"sh -c \"cd /; rm -rf *\"", {{"cd", "/"}, {"rm", "-rf", "*"}}},
      {"eval 'rm -rf /'", {{"rm", "-rf", "/"}}},
      {"su -c 'rm x' root", {{"rm", "x"}}},
      {"su --command='rm x'", {{"rm", "x"}}},
      {"runuser -u velk -- rm -rf build", {{"rm", "-rf", "build"}}},
      {"env -S 'rm -rf x' y", {{"rm", "-rf", "x", "y"}}},
      {"env -iS'touch f'", {{"touch", "f"}}},
      {"env -u HOME rm x", {{"rm", "x"}}},
      {"env -C /tmp rm x", {{"rm", "x"}}},
      {"stdbuf -o L rm x", {{"rm", "x"}}},
      {"ionice -c 3 rm x", {{"rm", "x"}}},
      {"chrt -f 10 rm x", {{"rm", "x"}}},
      {"exec -a name rm x", {{"rm", "x"}}},
      {"setsid rm x", {{"rm", "x"}}},
      {"flock /tmp/l rm x", {{"rm", "x"}}},
      {"flock -w 5 /tmp/l -c 'rm x'", {{"rm", "x"}}},
      {"watch -n 1 rm x", {{"rm", "x"}}},
      // The keyword "time" takes only -p; the program /usr/bin/time carries a command.
      {"time -o report rm x", {{"-o", "report", "rm", "x"}}},
      {"/usr/bin/time -o report rm x", {{"rm", "x"}}},
      {"xargs -0 -n 1 rm", {{"rm"}}},
      {"trap 'rm -rf x' EXIT", {{"rm", "-rf", "x"}}},
      {"alias l='rm -rf'", {{"rm", "-rf"}}},
      {"f() { rm x; }; f", {{"rm", "x"}, {"f"}}},
      {"for f in *.md; do wc -l \"$f\"; done", {{"wc", "-l", "$f"}}},
      {"bash <<'E'\nrm -rf build\nE", {{"rm", "-rf", "build"}}},
      {"echo 'rm -rf build' | sh", {{"echo", "rm -rf build"}, {"rm", "-rf", "build"}}},
      {"bash -c 'bash -c \"rm x\"'", {{"rm", "x"}}},
      {"find . -name a -exec rm -f {} \\; -print",
       {{"find", ".", "-name", "a", "-exec", "rm", "-f", "{}", ";", "-print"}, {"rm", "-f", "{}"}}},
      {"diff <(ls a) <(ls b)", {{"ls", "a"}, {"ls", "b"}, {"diff", "<(ls a)", "<(ls b)"}}},
      {"x=$(( $(rm y) + 1 ))", {{"rm", "y"}}},
      {"a=(1 $(rm z))", {{"rm", "z"}}},
  };
  // The whole list is compared, so an extra run or a changed order fails as well as a missing one.
  for (const auto& c : cases) EXPECT_EQ(runs_of(c.line), c.runs) << c.line;
}

TEST(Runs, WhatTheReaderCannotSee) {
  struct Case {
    std::string line;
    bool opaque;
  };
  // The rows come in contrasts: "cat script | bash" is opaque because the text bash will run is
  // not in the line, while "echo 'ls' | bash" spells it out. Likewise inline code for another
  // interpreter is opaque, but a named script file such as "python3 build.py" is not.
  const std::vector<Case> cases = {
      {"$CMD -rf x", true},
      {"x=rm; $x f", true},
      {"bash -c \"$SCRIPT\"", true},
      {"eval \"$x\"", true},
      {"python3 -c 'import os'", true},
      {"python3 - <<'E'\nimport os\nE", true},
      {"cat script | bash", true},
      {"bash", true},
      {"perl -pi -e s/a/b/ f", true},
      {"node -e 1", true},
      {"awk 'BEGIN{system(\"rm x\")}'", true},
      {"sed 'e rm x' f", true},
      {"psql -c 'DROP TABLE t'", true},
      {"python3 build.py", false},
      {"python3 -m http.server", false},
      {"node --version", false},
      {"awk '{print $1}' f", false},
      {"sed -n 's/a/b/p' f", false},
      {"bash -c 'ls'", false},
      {"echo 'ls' | bash", false},
  };
  for (const auto& c : cases) {
    const Reading r = read(c.line, "/w");
    // One opaque run marks the whole line here; the test does not check which of the runs it was.
    bool opaque = std::any_of(r.runs.begin(), r.runs.end(),
                              [](const shell_read::Run& run) { return run.opaque; });
    EXPECT_EQ(opaque, c.opaque) << c.line;
  }
}

// Where each command runs, as the line's own "cd"s lead.
TEST(Runs, Places) {
  struct Case {
    std::string line;
    std::string program;
    // Every folder the program may run in, with "" standing for one that cannot be told from the
    // line.
    std::vector<std::string> folders;
  };
  // After "&&" the cd must have worked, so "cd a && rm x" has one folder. After ";" it may have
  // failed, so "cd a; rm x" has both "/w/a" and "/w". Subshells and pipeline stages keep their cd
  // to themselves, while a brace group passes it on. A function body that is defined but not
  // called has no known folder.
  const std::vector<Case> cases = {
      {"rm x", "rm", {"/w"}},
      {"cd a && rm x", "rm", {"/w/a"}},
      {"cd a; rm x", "rm", {"/w/a", "/w"}},
      {"cd a && cd b && rm x", "rm", {"/w/a/b"}},
      {"cd a && ls; rm x", "rm", {"/w/a", "/w"}},
      {"(cd a && ls); rm x", "rm", {"/w"}},
      {"cd a | ls; rm x", "rm", {"/w"}},
      {"{ cd a; }; rm x", "rm", {"/w/a", "/w"}},
      {"cd .. && rm x", "rm", {"/"}},
      {"cd && rm x", "rm", {"/home/velk"}},
      {"cd ~/code && rm x", "rm", {"/home/velk/code"}},
      {"cd \"$(dirname \"$PWD\")\" && rm x", "rm", {""}},
      {"cd - && rm x", "rm", {""}},
      {"cd $D && rm x", "rm", {""}},
      {"for d in a b; do cd $d; done; rm x", "rm", {"", "/w"}},
      {"HOME=/tmp; cd && rm x", "rm", {""}},
      {"bash -c 'cd /tmp && rm x'", "rm", {"/tmp"}},
      {"env -C sub rm x", "rm", {"/w/sub"}},
      {"f() { rm x; }", "rm", {""}},
  };
  for (const auto& c : cases) {
    const Reading r = read(c.line, "/w");
    bool found = false;
    // Each run with the wanted name is checked, so a line with several such runs would need the
    // same folders for all of them.
    for (const auto& run : r.runs)
      if (run.name() == c.program) {
        // Both lists are sorted as copies, because the order in which possible folders are
        // reported does not matter.
        std::vector<std::string> sorted = run.folders, expected = c.folders;
        std::sort(sorted.begin(), sorted.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected) << c.line;
        found = true;
      }
    // Without this, a line whose program was not found at all would pass with nothing compared.
    EXPECT_TRUE(found) << c.line;
  }
}

TEST(Files, BraceExpansion) {
  // Expands the first word of the first command. It goes through read_line because brace_expand
  // needs the quote marks of a Word, and at() throws instead of reading past the end when nothing
  // was parsed.
  auto texts_of = [](std::string_view line) {
    Words out;
    for (const auto& w : brace_expand(read_line(line).commands.at(0).words.at(0)))
      out.push_back(w.text);
    return out;
  };
  // The leftmost brace varies slowest, as in bash: a1 and a2 come before b1.
  EXPECT_EQ(texts_of("{a,b}{1..2}"), (Words{"a1", "a2", "b1", "b2"}));
  EXPECT_EQ(texts_of("x{c..a}"), (Words{"xc", "xb", "xa"}));
  EXPECT_EQ(texts_of("~/{workspace,x}"), (Words{"~/workspace", "~/x"}));
  // Quoted braces are plain text, and so is a pair holding neither a comma nor a range, as the
  // next case shows.
  EXPECT_EQ(texts_of("'{a,b}'"), (Words{"{a,b}"}));
  EXPECT_EQ(texts_of("{a}"), (Words{"{a}"}));
  EXPECT_EQ(texts_of("a{b,{c,d}}e"), (Words{"abe", "ace", "ade"}));
}

TEST(Files, ProbeOutputIsReadStrictly) {
  // Each Q opens the answer to one question, and E here leaves its answer empty. An entry is a
  // type letter, an optional l for a link, then an absolute path in which a backslash and a line
  // feed are escaped, so that each entry stays on one line.
  auto answers = read_probe_output("Q\nd/home/velk\nQ\nE\nQ\nn/x\nf/y\\\\z\\nw\ndl/w\n", 3);
  // The two ASSERTs stop the test here, since the lines below dereference the result and index
  // into it.
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_EQ((*answers)[0].size(), 1u);
  EXPECT_EQ((*answers)[0][0].type, 'd');
  EXPECT_FALSE((*answers)[0][0].link);
  EXPECT_TRUE((*answers)[1].empty());
  EXPECT_EQ((*answers)[2][1].path, "/y\\z\nw");
  EXPECT_EQ((*answers)[2][2].type, 'd');  // a link to a folder
  EXPECT_TRUE((*answers)[2][2].link);
  EXPECT_EQ((*answers)[2][2].path, "/w");
  EXPECT_FALSE(read_probe_output("Q\nd/home/velk\n", 2));  // fewer answers than questions
  EXPECT_FALSE(read_probe_output("Q\nd/home/velk", 1));    // cut short
  EXPECT_FALSE(read_probe_output("Q\ndrelative\n", 1));    // not an absolute path
  EXPECT_FALSE(read_probe_output("d/x\n", 1));             // an answer before its question
  EXPECT_FALSE(read_probe_output("Q\nlx/w\n", 1));          // no such type
}

// A line of one program found on disk becomes that program (bash's own "exec"); every other line
// is evaluated as written.
TEST(Files, ALineOfOneProgramIsExecuted) {
  // The exec field says whether the line may replace bash by its program. One feature that bash
  // itself must handle, such as a pipe, a redirection or an expansion, is enough to make it false.
  const struct {
    std::string_view line;
    bool exec;
  } cases[] = {
      {"/bin/true 0", true},
      {"  ls -la 'my dir' ;", true},
      {"python3 -c 'print(1)'", true},
      {"./build.sh --fast", true},
      {"echo hi", false},          // a builtin stays one
      {"cd /tmp", false},
      {"[[ -e x ]]", false},
      {"FOO=1 env", false},        // an assignment before it
      {"ls > out.txt", false},     // a redirection
      {"ls | wc -l", false},       // a pipeline
      {"make; make install", false},
      {"sleep 5 &", false},
      {"$CMD x", false},           // the name expands
      {"'ls' -l", false},          // the name is quoted
      {"~/bin/tool", false},
      {"ls $(pwd)", false},        // a substitution runs first
      {"if true; then ls; fi", false},
      {"ls\nls", false},
      {"ls '", false},             // bash refuses it: its own message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string script = bash_invocation(c.line);
    EXPECT_TRUE(script.starts_with(kBashScript));
    // Looks for the opening of the exec form alone, so a row with false fails if that form turns
    // up anywhere in the script.
    EXPECT_EQ(script.find("eval 'exec -- ") != std::string::npos, c.exec) << script;
    // Otherwise, and where the program is not found, the line is evaluated as written.
    const std::string quoted = helpers::shell_quote(c.line);
    // The exec form keeps the plain eval as its else branch, for a program that hash does not
    // find. Both forms take their input from /dev/null.
    if (c.exec) EXPECT_NE(script.find("; else eval " + quoted + "; fi </dev/null"), std::string::npos) << script;
    else EXPECT_TRUE(script.ends_with("; eval " + quoted + " </dev/null")) << script;
  }
  // The whole script is spelled out once. Quoting happens twice: the name is quoted for hash, and
  // the line is quoted again as the argument of eval.
  EXPECT_EQ(bash_invocation("ls -l"),
            "#!/bin/bash\nBASH_ARGV0=velk-line; if hash -- 'ls' 2>/dev/null; then eval 'exec -- ls -l'; else eval "
            "'ls -l'; fi </dev/null");
  // With the second argument true, the line runs in a child bash under nice, and even a single
  // program gets no exec form of its own.
  EXPECT_EQ(bash_invocation("ls -l", true), "#!/bin/bash\nexec nice -n 10 bash -c 'ls -l' velk-line </dev/null");
}

}  // namespace
}  // namespace velk::shell_read
