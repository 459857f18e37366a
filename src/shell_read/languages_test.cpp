// sed's and awk's languages, read as far as the reader must.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_read/programs.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {
namespace {

// Only the first run's words are returned, so each line given here should hold one command. A line
// that yields no run makes at(0) throw, which fails the test instead of reading past the end.
std::vector<Word> words_of(std::string_view line) { return read(line, ".").runs.at(0).words; }

// Scripts reach sed_script_acts as sed would get them, with the shell's quoting already gone. The
// first list must count as acting, the second must not.
TEST(Sed, ScriptsThatRunWriteOrAreNotKnown) {
  // Many entries hide "e ls" behind something the reader has to step over correctly: in
  // "s/[/]/x/;e ls" the slash inside the brackets does not end the pattern, so the "e" after the
  // ";" is a command. An unknown command ("k"), an unknown flag ("s/a/b/x") and an unfinished
  // "s/a/b" count as acting too.
  for (std::string_view script :
       {"e ls",     ":a;e ls",   "bx;e ls",    "tx;e ls\n:x",   "Tx;e ls",      "1!G;e ls",
        "s/a/b/e",  "s/a/b/w f", "s/a/b/gw f", "s/[/]/x/;e ls", "s/a/b/ ;e ls", "w out",
        "W out",    "/x/I e ls", "0~1 e ls",   "$!{h};e ls",    "y/a/b/;e ls",  "1,/x/{\ne ls\n}",
        "s/a/b/3e", "s/a/b/x",   "k",          "s/a/b",         "\\%x% e ls",   "1 , 3 ! e ls"})
    EXPECT_TRUE(sed_script_acts(script)) << script;
  // Here the same letters are only text: "a", "i" and "c" take the rest of their line, so in "a
  // foo; e ls" the ";" ends nothing. "r /etc/passwd" reads a file but does not count as acting.
  for (std::string_view script : {"p",
                                  "1,3p",
                                  "s/a/b/g",
                                  "s/a/b/gI;s/c/d/2",
                                  "s/[/]/x/",
                                  "s|a|b|",
                                  "a foo; e ls",
                                  "i\\\nfoo; e ls",
                                  "c bar",
                                  "# e ls",
                                  "y/abc/xyz/",
                                  "$=",
                                  "/x/d",
                                  "1!G;h;$!d",
                                  "r /etc/passwd",
                                  "$!N;P;D",
                                  ":a;N;$!ba;s/\\n/ /g",
                                  "/[[:alpha:]]e/p",
                                  "q5",
                                  "l 40"})
    EXPECT_FALSE(sed_script_acts(script)) << script;
}

TEST(Sed, OptionsInPlaceAndFiles) {
  // The two flags are independent: "-Q" is not understood yet does not act, while a script from
  // "$s" is not understood and acts.
  struct Case {
    std::string line;
    bool understood, acts, in_place;
    std::string backup;
    std::vector<std::string> files, reads;
  };
  // The order of clustered letters matters: in "-ni" the "i" comes last and has no suffix, in
  // "-in" the "n" is the backup suffix. After "--" the word "-f" is a file name.
  const std::vector<Case> cases = {
      {"sed -n p f", true, false, false, "", {"f"}, {}},
      {"sed -ni p f", true, false, true, "", {"f"}, {}},
      {"sed -in p f", true, false, true, "n", {"f"}, {}},
      {"sed -si d a b", true, false, true, "", {"a", "b"}, {}},
      {"sed -n -i d f", true, false, true, "", {"f"}, {}},
      {"sed -i.bak d f", true, false, true, ".bak", {"f"}, {}},
      {"sed --in-place=.orig d f", true, false, true, ".orig", {"f"}, {}},
      {"sed -E -e 's/a/b/' -e p f g", true, false, false, "", {"f", "g"}, {}},
      {"sed --expression='e ls' f", true, true, false, "", {"f"}, {}},
      {"sed -f s.sed f", true, true, false, "", {"f"}, {}},
      {"sed -nf s.sed f", true, true, false, "", {"f"}, {}},
      {"sed 'r x.txt' f", true, false, false, "", {"f"}, {"x.txt"}},
      {"sed -z 's/a/b/' -- -f", true, false, false, "", {"-f"}, {}},
      {"sed --sandbox p f", true, false, false, "", {"f"}, {}},
      {"sed -Q p f", false, false, false, "", {"f"}, {}},
      {"sed --unknown p f", false, false, false, "", {"f"}, {}},
      {"sed \"$s\" f", false, true, false, "", {"f"}, {}},
  };
  for (const auto& c : cases) {
    const auto w = words_of(c.line);
    const SedCall s = read_sed(w);
    EXPECT_EQ(s.understood, c.understood) << c.line;
    EXPECT_EQ(s.acts, c.acts) << c.line;
    EXPECT_EQ(s.in_place, c.in_place) << c.line;
    EXPECT_EQ(s.backup, c.backup) << c.line;
    std::vector<std::string> files;
    // SedCall gives its files as indices into the words it was read from, so w has to stay around;
    // the reads are plain texts.
    for (auto k : s.files) files.push_back(w[k].text);
    EXPECT_EQ(files, c.files) << c.line;
    EXPECT_EQ(s.reads, c.reads) << c.line;
  }
}

// Reading a file of its own through getline counts as acting, just as system, a pipe or an output
// file does.
TEST(Awk, ProgramsThatRunWriteOrReadTheirOwnFiles) {
  struct Case {
    std::string line;
    bool understood, acts;
  };
  // A program from "-f", "-e", "--source" or "-i" is neither understood nor taken as harmless.
  // With "$p" the call's shape is understood, but its program text is unknown and so it acts.
  const std::vector<Case> cases = {
      {"awk '{print $1}' f", true, false},
      {"awk -F: -v x=1 '{print x}' f", true, false},
      {"awk -F: -vx=1 '$1 == x' f", true, false},
      {"awk -- '{print}' f", true, false},
      {"awk 'BEGIN{system(\"ls\")}'", true, true},
      {"awk '{print > \"out\"}' f", true, true},
      {"awk '{print | \"sh\"}' f", true, true},
      {"awk 'BEGIN{getline l < \"/etc/passwd\"}'", true, true},
      {"awk '@include \"x\"'", true, true},
      {"awk -f prog.awk f", false, true},
      {"awk -e 'BEGIN{}'", false, true},
      {"awk --source='BEGIN{}'", false, true},
      {"awk -i lib 'BEGIN{}'", false, true},
      {"awk \"$p\" f", true, true},
  };
  for (const auto& c : cases) {
    const AwkCall a = read_awk(words_of(c.line));
    EXPECT_EQ(a.understood, c.understood) << c.line;
    EXPECT_EQ(a.acts, c.acts) << c.line;
  }
}

}  // namespace
}  // namespace velk::shell_read
