/*
 * Checks the edit engine stage by stage, mostly through `apply_edits`, from exact matches over
 * line matches to fuzzy blocks, then the hints of a failed search and calls with several pairs.
 * Most checks compare the whole resulting text or the whole message, so a change of wording in the
 * engine shows up here. The smaller functions are called directly where a table row would hide the
 * detail.
 */
#include "code/tools/edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::code::tools {
namespace {

// The tables fill the fields by position, so their order must stay. A row that leaves out `fails`
// expects success.
struct Case {
  std::string name;
  std::string file;
  std::vector<EditPair> pairs;
  bool replace_all = false;
  std::string expected;  // the new text, or the message when `fails`
  bool fails = false;
};

// A wrong outcome ends the table at that row, since the result could not be read; a wrong text is
// reported and the next row still runs.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = apply_edits(c.file, c.pairs, c.replace_all);
    if (c.fails) {
      ASSERT_FALSE(r) << c.name << ": " << *r;
      EXPECT_EQ(r.error(), c.expected) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.name;
    }
  }
}

TEST(EditEngine, ExactAndEscapes) {
  // The CRLF row gives its pair with plain line feeds and expects CRLF in the inserted lines too.
  // In the two escape rows the old text holds real backslashes, so the exact search fails first
  // and the unescaped text is found.
  run({
      {"found once", "a\nb\nc\n", {{"b", "B"}}, false, "a\nB\nc\n"},
      {"twice with replace_all", "x y x", {{"x", "z"}}, true, "z y z"},
      {"twice without", "x y x", {{"x", "z"}}, false,
       "The <old> text occurs 2 times. Add surrounding lines so it is unique, or set replace_all=\"true\".", true},
      {"empty file, empty old", "", {{"", "new\n"}}, false, "new\n"},
      {"empty old, file not empty", "a", {{"", "b"}}, false,
       "Empty <old> text: to create or replace a whole file use <write>.", true},
      {"CRLF file, LF pair", "one\r\ntwo\r\nthree\r\n", {{"one\ntwo", "1\n2"}}, false, "1\r\n2\r\nthree\r\n"},
      {"escaped line break", "if (a) {\n  go();\n}", {{"if (a) {\\n  go();", "if (b) {\\n  stop();"}}, false,
       "if (b) {\n  stop();\n}"},
      {"escaped quotes and backslash", "say \"hi\" \\ bye", {{"say \\\"hi\\\" \\\\", "x"}}, false, "x bye"},
  });
  EXPECT_EQ(unescape_edit_text("a\\nb\\tc\\\"d\\'e\\`f\\\\g"), "a\nb\tc\"d'e`f\\g");
}

TEST(EditEngine, LineStages) {
  const std::string file = "fn main() {\n    let x = 1;\n    let y = 2;\n}\n";
  // In the first row the pair is indented by two and the file by four, so the new lines move right
  // by two. In the last row " b " is not in the file as written, but its trimmed form equals two
  // lines, which is refused.
  run({
      {"indentation differs", file, {{"  let x = 1;\n  let y = 2;", "  let x = 10;\n  let y = 20;"}}, false,
       "fn main() {\n    let x = 10;\n    let y = 20;\n}\n"},
      {"blanks inside a line", file, {{"let  x =   1;", "let x = 3;"}}, false,
       "fn main() {\n    let x = 3;\n    let y = 2;\n}\n"},
      {"blank lines around the old text", file, {{"\n\n    let y = 2;\n\n", "    let y = 5;"}}, false,
       "fn main() {\n    let x = 1;\n    let y = 5;\n}\n"},
      {"blank old text", file, {{"\n  \n", "x"}}, false, "The <old> text was not found.", true},
      {"several trimmed matches", "a\n  b\nc\n    b\n", {{" b ", "B"}}, false,
       "The <old> text matches 2 places. Add surrounding lines so it is unique.", true},
  });
  std::vector<std::string_view> lines = {"top", "\tif x:", "\t\tgo()", "end"};
  std::vector<std::string_view> old_lines = {"  if x:", "    go()"};
  EXPECT_EQ(replace_lines(lines, old_lines, "  if y:\n    stop()\nflush()", "\n", 1, 2),
            "top\n\tif y:\n\t  stop()\nflush()\nend");
  EXPECT_TRUE(same_words(" a  b\tc ", "a b c"));
  // The letters are the same, but the words are divided at another place.
  EXPECT_FALSE(same_words("ab c", "a bc"));
}

TEST(EditEngine, FuzzyBlocks) {
  const std::string block =
      "def total(items):\n"
      "    result = 0\n"
      "    for item in items:\n"
      "        result += item.price * item.count\n"
      "    return result\n";
  const std::string near_copy =  // the model's copy: one word misspelt in the middle
      "def total(items):\n"
      "    result = 0\n"
      "    for item in items:\n"
      "        result += item.prise * item.count\n"
      "    return result";
  // The wrong letter rules out the exact and line stages, so only the fuzzy block can match. The
  // new text has two lines for five old ones, which shows that the whole block is replaced.
  auto r = apply_edits("import x\n\n" + block + "\nprint(1)\n", {{near_copy, "def total(items):\n    return 0"}}, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "import x\n\ndef total(items):\n    return 0\n\nprint(1)\n");

  // The same block twice with an almost equal similarity: the engine refuses and names both.
  std::string twice = block + "\n" + block;
  auto twice_result = apply_edits(twice, {{near_copy, "x"}}, false);
  ASSERT_FALSE(twice_result);
  // Each middle has 63 characters, and one wrong letter is a distance of 2, so the similarity is 2
  // * 62 / 126, about 0.98. Both blocks reach it, and neither has a lead.
  EXPECT_NE(twice_result.error().find("lines 1-5: similarity 0.9"), std::string::npos) << twice_result.error();
  EXPECT_NE(twice_result.error().find("lines 7-11: similarity 0.9"), std::string::npos) << twice_result.error();

  // A single block that differs too much is not changed.
  const std::string far =
      "def total(items):\n"
      "    print('completely different text in here')\n"
      "    return result";
  auto far_result = apply_edits(block, {{far, "x"}}, false);
  ASSERT_FALSE(far_result);
  // The first and last lines match, so the block is a candidate, but it stays below 0.7 and is not
  // listed as a close place.
  EXPECT_EQ(far_result.error().find("similarity"), std::string::npos);
}

TEST(EditEngine, NotFoundHint) {
  const std::string file = "alpha\nbeta\ngamma\ndelta\n";
  // Two lines are too few for the fuzzy stage, and case counts, so only "beta" is equal. The
  // window starting at index 1 is shown with line numbers from 2.
  auto r = apply_edits(file, {{"beta\nGAMMA", "x"}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The <old> text was not found in the file. Read the file again and copy the exact lines.\n"
            "Most similar lines in the file (1 of 2 lines equal):\n"
            "     2\tbeta\n"
            "     3\tgamma");
  // No line of the file equals an old one, so the message ends without the hint.
  auto none = apply_edits(file, {{"zeta\neta", "x"}}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The <old> text was not found in the file. Read the file again and copy the exact lines.");
}

TEST(EditEngine, SeveralPairs) {
  // In the first row "c b" exists only after the first pair changed "a b". In the second row the
  // first pair succeeds, yet the call gives only the error, labelled with the pair that failed.
  run({
      {"second pair sees the first change", "a b", {{"a", "c"}, {"c b", "done"}}, false, "done"},
      {"failing second pair", "a b", {{"a", "c"}, {"zzz", "y"}}, false,
       "The <old> text (edit 2 of 2) was not found in the file. Read the file again and copy the exact lines.", true},
  });
}

}  // namespace
}  // namespace velk::code::tools
