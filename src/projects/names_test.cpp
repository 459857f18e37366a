/*
 * Checks the naming and path rules mostly with tables of input and expected result. Tests that
 * need real folders make them in a temporary directory, either to resolve links or to act as the
 * home folder. The interface language is process-wide, so tests that change it set it back to
 * English at the end.
 */
#include "projects/names.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"

namespace velk::projects {
namespace {
namespace fs = std::filesystem;

// The cut is the last step, hence the expected blank after 59 letters. The no-break space (C2 A0)
// counts as white space and becomes an ordinary blank.
TEST(CleanName, Rules) {
  i18n::set_current_language(i18n::Lang::en);
  const std::pair<std::string, std::string> cases[] = {
      {"\tMein  Projekt\n", "Mein Projekt"},
      {"  Mein   Projekt  ", "Mein Projekt"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {std::string(59, 'a') + " bbbb", std::string(59, 'a') + " "},
      {"Äpfel\xC2\xA0und  Birnen", "Äpfel und Birnen"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_name(in).value(), out) << in;
  EXPECT_EQ(clean_name(" \t ").error(), "Please enter a project name.");
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(clean_name("").error(), "Bitte gib einen Projektnamen ein.");
  i18n::set_current_language(i18n::Lang::en);
}

// The long case has 30 + 1 + 29 = 60 characters, so the slash turns into a blank and nothing is
// cut. "²" counts as a number and stays, while the emoji becomes a blank that merges with its
// neighbours.
TEST(FolderName, Rules) {
  std::string sixty = std::string(30, 'a') + "/" + std::string(29, 'b');
  const std::pair<std::string, std::string> cases[] = {
      {"Q3/2025: Plan?", "Q3 2025 Plan"}, {"Café-Bar_2", "Café-Bar_2"}, {"...", "Projekt"}, {"???", "Projekt"},
      {sixty, std::string(30, 'a') + " " + std::string(29, 'b')},      {"中文 ²", "中文 ²"},
      {"a\tb", "a b"},                     {"x 😀 y", "x y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(folder_name(in), out) << in;
}

// The projects' folder is named in the language of the first start and keeps that name.
TEST(ProjectsRoot, NamedInTheLanguageOfTheFirstStart) {
  // existing is a folder made beforehand, or null for a first start. In the last case the German
  // folder wins over the English interface.
  struct Case {
    i18n::Lang lang;
    const char* existing;
    const char* want;
  } cases[] = {{i18n::Lang::en, nullptr, "VELK Projects"},
               {i18n::Lang::de, nullptr, "VELK Projekte"},
               {i18n::Lang::en, "VELK Projekte", "VELK Projekte"}};
  for (const Case& c : cases) {
    util::testing::TempDir tmp;
    // Both variables point into the temporary folder, so neither the real Documents folder nor the
    // user's own configuration affects the result.
    util::testing::ScopedEnv home("HOME", tmp.path().string());
    util::testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / ".config").string());
    if (c.existing) std::filesystem::create_directories(tmp.path() / "Documents" / c.existing);
    i18n::set_current_language(c.lang);
    EXPECT_EQ(projects_root(), tmp.path() / "Documents" / c.want) << c.want;
  }
  i18n::set_current_language(i18n::Lang::en);
}

// On a POSIX system the "C:" paths are not absolute and are compared purely as text. "A" against
// "AB" shows that a shared beginning is not enough, and "/" that the root contains everything.
TEST(Overlap, TextRules) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"C:\\Vaults\\A", "C:/Vaults/A/", true},   {"C:\\Vaults\\A", "C:\\Vaults\\A\\B", true},
      {"C:\\Vaults\\A", "C:\\Vaults\\AB", false}, {"/vaults/a", "/vaults/a/b", true},
      {"/vaults/a/b", "/vaults/a", true},         {"/vaults/a", "/vaults/ab", false},
      {"/", "/anything/at/all", true},            {"/Vaults/A", "/vaults/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(folders_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
  EXPECT_EQ(normalize_path("C:\\X/Y//"), "C:/X/Y");
}

// The last pair would overlap as raw text, since ".../real/../other" begins with ".../real/";
// resolving it first gives ".../other". In the first pair "x" need not exist for its ".." to be
// removed.
TEST(Overlap, ResolvesBeforeComparing) {
  util::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "inner");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  EXPECT_TRUE(folders_overlap(tmp.path() / "x" / ".." / "real", tmp.path() / "real" / "inner"));
  EXPECT_TRUE(folders_overlap(tmp.path() / "link" / "inner", tmp.path() / "real"));
  EXPECT_FALSE(folders_overlap(tmp.path() / "real" / ".." / "other", tmp.path() / "real"));
}

TEST(CoreNote, Text) {
  std::string note = core_note_text("Alpha", "   ");
  // Returns line n, counted from 1, without its line break. n has to stay within the note: past
  // the end, npos + 1 wraps to 0 and the search starts over.
  auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 1; i < n; ++i) start = note.find('\n', start) + 1;
    return note.substr(start, note.find('\n', start) - start);
  };
  EXPECT_EQ(line(1), "---");
  EXPECT_EQ(line(3), "tags: [velk/kern, velk/projekt]");
  EXPECT_EQ(line(5), "# Projekt: Alpha");
  EXPECT_EQ(line(10), "Noch keine Beschreibung.");
  EXPECT_EQ(line(12), "## Wissen festhalten");
  EXPECT_TRUE(note.ends_with("statt eine neue anzulegen.\n"));
  // Each paragraph is one long line, so 14 breaks cover the whole note with a one-line
  // description; every break inside a description adds one.
  EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 14);
  std::string two = core_note_text("B", "eins\nzwei");
  EXPECT_NE(two.find("## Beschreibung\neins\nzwei\n\n## Wissen festhalten\n"), std::string::npos);
}

}  // namespace
}  // namespace velk::projects
