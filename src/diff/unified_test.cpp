/*
 * Compares the printed diff with exact expected text, so headers, line numbers, marks and the note
 * for a missing final line break are all pinned. The table covers single hunks and empty sides,
 * and the later tests cover how changes are split into hunks and ordered within one.
 */
#include "diff/unified.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::diff {
namespace {

// Both ends are included: numbered(1, 20) gives twenty lines.
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(UnifiedDiff, Cases) {
  struct Case {
    std::string name, old_text, new_text, expected;
  };
  // An empty side is printed as range 0,0, and a count of 1 is left out, as in "-1" for the
  // deleted file.
  std::vector<Case> cases = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"new file", "", "x\ny\n", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"deleted file", "x\n", "", "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-x\n"},
      {"one changed line", "a\nb\nc\n", "a\nB\nc\n", "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"missing final line break added", "a\nb", "a\nb\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"missing final line break on both sides", "a\nb", "A\nb",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n"},
      {"insert at the top", "b\nc\n", "a\nb\nc\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n+a\n b\n c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unified_diff(c.old_text, c.new_text, "a/f", "b/f"), c.expected) << c.name;
}

TEST(UnifiedDiff, ContextSplitsAndJoinsHunks) {
  std::string old_text = numbered(1, 20);
  // Changes at lines 2 and 18 lie far apart: two hunks, each with three lines of context.
  std::string far = old_text;
  far.replace(far.find("line 2\n"), 7, "LINE 2\n");
  far.replace(far.find("line 18\n"), 8, "LINE 18\n");
  EXPECT_EQ(unified_diff(old_text, far, "a/f", "b/f"),
            "--- a/f\n+++ b/f\n"
            "@@ -1,5 +1,5 @@\n line 1\n-line 2\n+LINE 2\n line 3\n line 4\n line 5\n"
            "@@ -15,6 +15,6 @@\n line 15\n line 16\n line 17\n-line 18\n+LINE 18\n line 19\n line 20\n");
  // Changes at lines 5 and 11 have five unchanged lines between them (at most 2·3): one hunk.
  std::string near = old_text;
  near.replace(near.find("line 5\n"), 7, "LINE 5\n");
  near.replace(near.find("line 11\n"), 8, "LINE 11\n");
  std::string diff = unified_diff(old_text, near, "a/f", "b/f");
  EXPECT_NE(diff.find("\n@@ -2,13 +2,13 @@\n"), std::string::npos) << diff;
  // The first and the last hunk header are the same one, so there is exactly one hunk.
  EXPECT_EQ(diff.find("\n@@ "), diff.rfind("\n@@ ")) << diff;
  // Context 0 gives bare changes.
  EXPECT_EQ(unified_diff("a\nb\nc\n", "a\nx\nc\n", "o", "n", 0), "--- o\n+++ n\n@@ -2 +2 @@\n-b\n+x\n");
}

TEST(UnifiedDiff, GroupsRemovalsBeforeAdditions) {
  std::string diff = unified_diff("k\na\nb\nk\n", "k\nx\ny\nk\n", "a/f", "b/f");
  EXPECT_EQ(diff, "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n k\n-a\n-b\n+x\n+y\n k\n");
}

}  // namespace
}  // namespace velk::diff
