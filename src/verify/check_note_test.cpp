// The check note: its table read into recipes, its creation, and the explanation test.
#include "verify/check_note.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"

namespace velk::verify {
namespace {

// Headings in mixed languages and backquotes must still find their columns. The "named only" row
// has neither command nor address, so one recipe is left.
TEST(Note, ReadsTheFirstTableByItsHeader) {
  std::string note =
      "# Checks\n\n| `Name` | `Befehl` | Erwartung | Zeitlimit |\n|---|---|---|---|\n"
      "| tests | `npm test \\| tee log` | contains:passed | 90s |\n"
      "| named only |  |  |  |\n";
  auto r = recipes_from_note(note);
  ASSERT_EQ(r.size(), 1u);
  // The escaped bar comes back as a plain one, the absent address and start columns give empty
  // strings, and "90s" becomes 90.
  EXPECT_EQ(r[0], (Recipe{"tests", "npm test | tee log", "", "", "contains:passed", 90}));

  // The first table decides the header, even when a proper table follows.
  EXPECT_TRUE(recipes_from_note("| a | b |\n|---|---|\n| x | y |\n\n| name | run |\n| t | make |\n").empty());
  EXPECT_TRUE(recipes_from_note("no table at all").empty());
  // Both a command and an address: dropped; "2 min" reads as 0, which becomes 120.
  auto mixed = recipes_from_note("| Check | Command | Address | Timeout |\n| x | make | http://h/ | 5 |\n| y | make | | 2 min |\n");
  // Row x would have a valid timeout of 5, but it sets both command and address, so only y
  // remains.
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].name, "y");
  EXPECT_EQ(mixed[0].timeout, 120u);
}

TEST(Note, ExplanationMustNameEveryFailureWithAReason) {
  // Only "lint" failed, so the texts below need not mention "test".
  std::vector<RecipeResult> failed = {{"lint", false, "Exit 1.", 2}, {"test", true, "exit 0", 1}};
  EXPECT_TRUE(exception_words("lint does not apply here because only docs changed", failed));
  // The reason and the length are there, but the name "lint" is not.
  EXPECT_FALSE(exception_words("this does not apply here because only docs changed", failed));
  // Name and reason are present, but the text has only 20 characters.
  EXPECT_FALSE(exception_words("lint: not applicable", failed));
  // Long enough and naming lint, yet without any of the reason words.
  EXPECT_FALSE(exception_words("lint was looked at very carefully by everyone involved today", failed));
  EXPECT_TRUE(exception_words("", {{"test", true, "exit 0", 1}}));
  EXPECT_TRUE(exception_words("", {}));
  EXPECT_TRUE(exception_words("LINT GILT NICHT, weil nur die Dokumentation geändert wurde", failed));
}

TEST(Note, WordLimit) {
  std::string words;
  // This makes 151 words, one more than the limit, parted by two spaces or, after every tenth
  // word, by a newline. The last word kept is therefore w149.
  for (int i = 0; i < 151; ++i) words += "w" + std::to_string(i) + (i % 10 == 9 ? "\n" : "  ");
  std::string cut = recipe_text(words, 150);
  EXPECT_TRUE(cut.ends_with("w149 …")) << cut.substr(cut.size() - 20);
  // Three words at a limit of three: only the outer blanks go, the inner double space and newline
  // stay.
  std::string exact = "  a  b\nc ";
  EXPECT_EQ(recipe_text(exact, 3), "a  b\nc");
}

TEST(Note, SetupCreatesOnceAndKeepsEdits) {
  // The language is shared state that new_note_text reads, so it is fixed before the note is
  // written and set to English again at the end.
  i18n::set_current_language(i18n::Lang::en);
  util::testing::TempDir dir;
  auto first = setup_note(dir.path() / "vault");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->recipes, 0u);
  EXPECT_EQ(first->path, dir.path() / "vault" / "00 Kern" / "Prüfung.md");
  std::ifstream in(first->path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("---\ntype: kern\ntags: [velk/kern, velk/pruefung]\n---\n# Checks\n\n"));
  EXPECT_TRUE(text.str().ends_with("| Name | Command | Address | Start | Expect | Timeout |\n|---|---|---|---|---|---|\n"));

  // The temporary stream closes at the end of this statement, so the row is on disk before
  // setup_note reads the file again. The second call must report the row and leave the file in
  // place.
  std::ofstream(first->path, std::ios::app) << "| build | make |  |  |  | 30 |\n";
  auto second = setup_note(dir.path() / "vault");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->recipes, 1u);

  i18n::set_current_language(i18n::Lang::de);
  EXPECT_NE(new_note_text().find("# Prüfung\n"), std::string::npos);
  EXPECT_NE(new_note_text().find("| Name | Befehl | Adresse | Start | Erwartung | Timeout |"), std::string::npos);
  i18n::set_current_language(i18n::Lang::en);
}

}  // namespace
}  // namespace velk::verify
