/*
 * Checks the patch engine from both ends: parse_patch over a table of envelope and unified texts,
 * the hunk and path helpers on single inputs, and apply_hunks on small texts. Expected changes are
 * built with the helpers below and compared as whole FilePatch values, so a field that is set by
 * mistake fails a row too. The last test joins the two halves by parsing a patch and applying its
 * hunks.
 */
#include "code/tools/patch.hpp"

#include <gtest/gtest.h>

namespace velk::code::tools {
namespace {

// A separate copy of the message in patch.cpp, where the constant is local to that file. A change
// of wording has to be made in both places.
const std::string kNoChanges =
    "The patch holds no file changes. Use the format\n*** Begin Patch\n*** Update File: path\n@@\n context\n-old line\n"
    "+new line\n*** End Patch\n(or a unified diff with ---/+++ headers).";

// The braces fill FilePatch by position: kind, path, hunks, move_to, content. Reordering the
// struct's fields means changing these three helpers and the like initializers in patch.cpp.
FilePatch update(std::string path, std::vector<Hunk> hunks, std::optional<std::string> move_to = {}) {
  return FilePatch{FilePatch::Kind::update, std::move(path), std::move(hunks), std::move(move_to), {}};
}
FilePatch add(std::string path, std::string content) {
  return FilePatch{FilePatch::Kind::add, std::move(path), {}, {}, std::move(content)};
}
FilePatch remove(std::string path) { return FilePatch{FilePatch::Kind::remove, std::move(path), {}, {}, {}}; }

TEST(PatchEngine, Parse) {
  struct Case {
    std::string name, text;
    std::vector<FilePatch> changes;  // empty: the error text
  };
  // Rows worth knowing before a change: an added file without lines still gets "\n" as content, a
  // line without "+" in an added file is kept, text after "@@" is not part of the hunk, and lines
  // ending in "\r\n" parse like those ending in "\n".
  std::vector<Case> cases = {
      {"envelope, two hunks",
       "*** Begin Patch\n*** Update File: src/a.ts\n@@\n a\n-b\n+B\n@@ fn x\n c\n-d\n+D\n*** End Patch\n",
       {update("src/a.ts", {{"a\nb", "a\nB"}, {"c\nd", "c\nD"}})}},
      {"blanks after the path", "*** Begin Patch\n*** Update File: a.ts   \n@@\n-x\n+y\n*** End Patch",
       {update("a.ts", {{"x", "y"}})}},
      {"indented header is no header", "*** Begin Patch\n  *** Update File: a.ts\n@@\n-x\n+y\n*** End Patch", {}},
      {"no @@ line", "*** Update File: a\n-x\n+y\n", {update("a", {{"x", "y"}})}},
      {"two @@ in a row", "*** Update File: a\n@@\n@@\n-x\n+y\n", {update("a", {{"x", "y"}})}},
      {"added lines only", "*** Update File: a\n@@\n+new\n", {update("a", {{"", "new"}})}},
      {"move", "*** Update File: a\n*** Move to: b \n@@\n-x\n+y\n*** End of File\n", {update("a", {{"x", "y"}}, "b")}},
      {"add file", "*** Begin Patch\n*** Add File: n.txt\n+a\nb\n*** End Patch", {add("n.txt", "a\nb\n")}},
      {"add empty file", "*** Begin Patch\n*** Add File: e\n*** End Patch", {add("e", "\n")}},
      {"envelope delete", "*** Begin Patch\n*** Delete File: old.txt\n*** End Patch", {remove("old.txt")}},
      {"a lone delete header is no envelope", "*** Delete File: old.txt", {}},
      {"unified, same file", "--- a/src/x.c\t2024-01-01 10:00\n+++ b/src/x.c\n@@ -1 +1 @@\n-x\n+y\n",
       {update("src/x.c", {{"x", "y"}})}},
      {"unified rename", "--- a/x\n+++ b/y\n@@ -1 +1 @@\n-x\n+y\n", {update("x", {{"x", "y"}}, "y")}},
      {"unified delete", "--- a/gone\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n", {remove("gone")}},
      {"unified add", "--- /dev/null\n+++ b/new\n@@ -0,0 +1,2 @@\n+1\n+2\n", {add("new", "1\n2\n")}},
      {"a removed line beginning with -- ends the hunks",
       "--- a/f\n+++ b/f\n@@ -1,2 +1 @@\n keep\n--- comment\n", {update("f", {{"keep", "keep"}})}},
      {"several diff --git sections",
       "diff --git a/p b/p\n--- a/p\n+++ b/p\n@@ -1 +1 @@\n-1\n+2\ndiff --git a/q b/q\n--- a/q\n+++ b/q\n@@ -1 +1 @@\n-3\n+4\n",
       {update("p", {{"1", "2"}}), update("q", {{"3", "4"}})}},
      {"no newline note dropped", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+y\n",
       {update("f", {{"x", "y"}})}},
      {"CRLF lines", "*** Update File: a\r\n@@\r\n-x\r\n+y\r\n", {update("a", {{"x", "y"}})}},
      {"empty text", "", {}},
      {"prose only", "Here is what I would change.\nNothing more.", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_patch(c.text);
    if (c.changes.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), kNoChanges) << c.name;
    } else {
      // The streamed part runs only when the assertion fails, which matters because error() may
      // not be called on a result that holds a value.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.changes) << c.name;
    }
  }
}

TEST(PatchEngine, HunkBuilderAndPaths) {
  // The blank line in the middle stays on both sides, while the two at the end are dropped from
  // both.
  EXPECT_EQ(hunk_from_lines({" a", "", "-b", "+c", "", ""}), (Hunk{"a\n\nb", "a\n\nc"}));
  EXPECT_EQ(hunk_from_lines({"", ""}), std::nullopt);
  EXPECT_EQ(hunk_from_lines({}), std::nullopt);
  // A line without any marker counts as context, so it lands on both sides unchanged.
  EXPECT_EQ(hunk_from_lines({"whole context"}), (Hunk{"whole context", "whole context"}));
  EXPECT_EQ(hunk_from_lines({" x", "-y", "+z", ""}), (Hunk{"x\ny", "x\nz"}));
  // Added lines alone leave the old side empty, which apply_hunks later takes as a request to
  // append.
  EXPECT_EQ(hunk_from_lines({"+a", "+b"}), (Hunk{"", "a\nb"}));
  EXPECT_EQ(patch_path(" a/src/x.c\t2024"), "src/x.c");
  EXPECT_EQ(patch_path("b/a/b"), "a/b");
  EXPECT_EQ(patch_path("/dev/null"), "/dev/null");
}

TEST(PatchEngine, ApplyHunks) {
  // The second hunk has no old text. "three" lacks a line break, so one is put in before "four"
  // and another after it.
  auto r = apply_hunks("one\ntwo\nthree", {{"two", "2"}, {"", "four"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "one\n2\nthree\nfour\n");
  // An old side of blanks counts as empty, and an empty file gets no break in front of the new
  // text.
  EXPECT_EQ(apply_hunks("", {{"  ", "new"}}), "new\n");
  EXPECT_EQ(apply_hunks("a", {{"", "new"}}), "a\nnew\n");
  // The first hunk succeeds and the second fails, which shows that the number in the message is
  // the hunk's position counted from 1.
  auto failed = apply_hunks("one\ntwo\n", {{"one", "1"}, {"missing", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Hunk 2: The <old> text was not found in the file.")) << failed.error();
  // A whole patch round trip: parse, then apply to the file.
  auto patch = parse_patch("*** Begin Patch\n*** Update File: m.py\n@@\n def f():\n-    return 1\n+    return 2\n*** End Patch");
  ASSERT_TRUE(patch);
  // Only the marker column is taken off: " def f():" becomes "def f():" and "-    return 1" keeps
  // its four blanks, so the old side matches the indented file text.
  auto applied = apply_hunks("x = 0\n\ndef f():\n    return 1\n", patch->front().hunks);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, "x = 0\n\ndef f():\n    return 2\n");
}

}  // namespace
}  // namespace velk::code::tools
