/*
 * Checks the path and name helpers on plain text, without a sandbox. Most tests run a table of
 * inputs through one function, with a null pointer or nullopt standing for a refusal, and print
 * the input when a case fails. Tests that compare error texts set the language first, because
 * those texts are localized.
 */
#include "code/mod/paths.hpp"

#include <gtest/gtest.h>

#include "code/mod/records.hpp"
#include "i18n/i18n.hpp"

namespace velk::code {
namespace {

TEST(FolderName, AcceptsLettersDigitsAndFewMarks) {
  i18n::set_current_language(i18n::Lang::en);
  for (const char* good : {"my app", "Übung-1", "a.b_c", "项目"}) EXPECT_TRUE(valid_folder_name(good)) << good;
  EXPECT_EQ(*valid_folder_name("  app  "), "app");
  // Covers a leading dot, forbidden marks, one byte too many, and names that are empty before or
  // after trimming.
  for (const std::string& bad : std::vector<std::string>{".hidden", "a/b", "x*y", std::string(81, 'a'), "", "   ", "a'b", "a\nb"}) {
    auto r = valid_folder_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid folder name (letters, digits, - _ . and spaces).");
  }
  // Exactly 80 bytes is still accepted; 81 above is not.
  EXPECT_TRUE(valid_folder_name(std::string(80, 'a')));
  // The error text follows the language current at the call; English is set again afterwards so
  // the German setting does not linger.
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(valid_folder_name("a/b").error(), "Ungültiger Ordnername (Buchstaben, Ziffern, - _ . und Leerzeichen).");
  i18n::set_current_language(i18n::Lang::en);
}

TEST(ResolveInFolder, StaysInsideTheProject) {
  i18n::set_current_language(i18n::Lang::en);
  const std::string p = "/home/velk/code/app";
  struct Case {
    const char* path;
    const char* result;  // nullptr: refused
  };
  // The last case shares its leading text with the project but is a different folder. The one with
  // src/../../x shows that ".." is refused in the middle of a path too.
  const Case cases[] = {
      {"src/main.rs", "/home/velk/code/app/src/main.rs"},
      {"./src/", "/home/velk/code/app/src"},
      {"/home/velk/code/app/src", "/home/velk/code/app/src"},
      {"/home/velk/code/app/", "/home/velk/code/app"},
      {".", "/home/velk/code/app"},
      {"", "/home/velk/code/app"},
      {"`src/a.rs`", "/home/velk/code/app/src/a.rs"},
      {"'\"x\"'", "/home/velk/code/app/x"},
      {"././a", "/home/velk/code/app/a"},
      {"../other", nullptr},
      {"src/../../x", nullptr},
      {"/etc/passwd", nullptr},
      {"/home/velk/code/app2/x", nullptr},
  };
  for (const Case& c : cases) {
    auto r = resolve_in_folder(p, c.path);
    if (c.result) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.result) << c.path;
    } else {
      // ASSERT rather than EXPECT, since reading error() of a result that holds a value is
      // undefined behaviour.
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), "Only paths inside the folder.");
    }
  }
}

TEST(ProjectPaths, FromFoldersAndSessions) {
  EXPECT_EQ(*project_path(" demo "), "/home/velk/code/demo");
  CodeSession s;
  s.folder = " demo ";
  EXPECT_EQ(sandbox_code_path(&s), "/home/velk/code/demo");
  // The name check refuses the leading dot, and the session lookup turns that error into an empty
  // optional.
  s.folder = ".git";
  EXPECT_FALSE(sandbox_code_path(&s));
  EXPECT_FALSE(sandbox_code_path(nullptr));
}

TEST(SandboxPaths, NormalizePath) {
  // Blanks, quotes and a closing slash vanish, while /home/velk2 shows that a shared beginning is
  // not enough to count as home.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"~", "/home/velk"},
      {"~/code/", "/home/velk/code"},
      {" ~/code ", "/home/velk/code"},
      {"notes.md", "/home/velk/notes.md"},
      {"'/home/velk/a'", "/home/velk/a"},
      {"/tmp/x", std::nullopt},
      {"/", std::nullopt},
      {"/home/velk/../root", std::nullopt},
      {"/home/velk2", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(SandboxPaths, PathInListAndRoles) {
  EXPECT_TRUE(path_in_list("/home/velk/code/app/src/a.rs", {"~/code/app"}));
  // "ap" is the beginning of "app" as text, but not a parent folder.
  EXPECT_FALSE(path_in_list("/home/velk/code/app/src/a.rs", {"/home/velk/code/ap"}));
  // "/" does not normalise, so it matches nothing instead of everything.
  EXPECT_FALSE(path_in_list("/etc/passwd", {"/"}));
  // helper-0000007 is refused for its seven digits, although its value would be in range.
  const std::pair<const char*, std::optional<std::string>> roles[] = {
      {" Helfer 3 ", "helper-3"}, {"helper-+07", "helper-7"}, {"helper-0", std::nullopt},
      {"helper-100", std::nullopt}, {"helper-0000007", std::nullopt}, {"helper-x", std::nullopt},
      {"helper", std::nullopt}, {"Main", "coordinator"},
  };
  for (const auto& [in, out] : roles) EXPECT_EQ(canonical_role(in), out) << in;
}

TEST(SmallTexts, PlainNamesAndOneLine) {
  EXPECT_TRUE(is_plain_name("rev-iew_2"));
  for (const char* bad : {"", "a b", "ä", "a.b", "a/b"}) EXPECT_FALSE(is_plain_name(bad)) << bad;
  // The carriage return and line feed each become a blank, hence two between the words.
  EXPECT_EQ(one_line(" two\r\nlines \n"), "two  lines");
}

}  // namespace
}  // namespace velk::code
