/*
 * Writes small notes into a temporary vault, loads them with list_notes and compares the rendered
 * prompt blocks character by character. The index has to be loaded after the files are written and
 * before a block is asked for.
 */
#include "memory/prompt.hpp"

#include <gtest/gtest.h>

#include "memory/files.hpp"
#include "memory/notes.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"

namespace velk::memory {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

struct PromptTest : ::testing::Test {
  TempDir tmp;
  // Declared after tmp, since members are initialised in that order and this one needs the
  // folder's path.
  Memory memory{tmp.path()};
  void SetUp() override {
    for (auto s : kSections) fs::create_directories(tmp.path() / s);
  }
  // Returns void because ASSERT_TRUE can't be used in a function that returns a value.
  void put(const std::string& id, const std::string& front, const std::string& body) {
    ASSERT_TRUE(write_file(tmp.path() / id, "---\n" + front + "---\n" + body));
  }
};

TEST_F(PromptTest, NotesBlock) {
  // The blank line and the skipped "## Kopf" leave two spaces between the two text lines.
  put("30 Notizen/a.md", "type: notiz\naktualisiert: \"2\"\n", "# Drucker Flur\nerste Zeile\n\n## Kopf\nzweite Zeile\n");
  // One character over the limit of 300, so the block ends in an ellipsis.
  put("30 Notizen/b.md", "type: notiz\nherkunft: web\naktualisiert: \"1\"\n", "# Drucker Web\n" + std::string(301, 'x') + "\n");
  list_notes(memory);
  std::string block = notes_for_prompt(memory, "drucker flur", 4);
  EXPECT_EQ(block, "- Drucker Flur: erste Zeile  zweite Zeile\n- " + std::string(kWebMarker) + "Drucker Web: " +
                       std::string(300, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(notes_for_prompt(memory, "nichts passendes hier", 4), "");
}

TEST_F(PromptTest, LessonsBlock) {
  // The note has no "Regel" section, so its label is expected with nothing behind it.
  put("10 Lektionen/a.md", "type: lektion\n",
      "# Netzwerk kaputt\n\n## Was ich falsch gemacht habe\nzu schnell\n\n## Lösung\nwarten\n");
  list_notes(memory);
  EXPECT_EQ(lessons_for_prompt(memory, "netzwerk", 6), "- Netzwerk kaputt\n  Falsch: zu schnell\n  Regel: ");
}

TEST_F(PromptTest, RecipesBlock) {
  // Ranked order follows the times; proposals are skipped, the fifth accepted recipe is listed by title.
  const char* names[] = {"pA", "rA", "pB", "rB", "rC", "rD", "rE"};
  for (int i = 0; i < 7; ++i) {
    std::string n = names[i];
    std::string status = n[0] == 'p' ? "status: vorschlag\n" : "";
    // The times run from 9 down to 3, which puts pA first and rE last.
    put("05 Handgriffe/" + n + ".md", "type: handgriff\n" + status + "aktualisiert: \"" + std::to_string(9 - i) + "\"\n",
        "# " + n + " kochen\n1. wasser\n## Teil\nmehr\n");
  }
  put("05 Handgriffe/zz.md", "type: handgriff\naktualisiert: \"0\"\n", "# Zebra\nnichts\n");
  put("05 Handgriffe/aa.md", "type: handgriff\naktualisiert: \"0\"\n", "# apfel\nnichts\n");
  list_notes(memory);
  // With limit 4, seven hits are fetched: pA and pB are skipped, rA to rD are shown in full and rE
  // is left for the title list.
  std::string block = recipes_for_prompt(memory, "kochen", 4);
  EXPECT_EQ(block,
            "## rA kochen\n1. wasser\n### Teil\nmehr\n\n## rB kochen\n1. wasser\n### Teil\nmehr\n\n"
            "## rC kochen\n1. wasser\n### Teil\nmehr\n\n## rD kochen\n1. wasser\n### Teil\nmehr\n\n"
            "Weitere Handgriffe (mit recall abrufbar): Zebra \xC2\xB7 apfel \xC2\xB7 rE kochen");
  // An empty query ranks no recipe, so all seven accepted ones appear by title.
  EXPECT_EQ(recipes_for_prompt(memory, "", 4),
            "Weitere Handgriffe (mit recall abrufbar): Zebra \xC2\xB7 apfel \xC2\xB7 rA kochen \xC2\xB7 rB kochen "
            "\xC2\xB7 rC kochen \xC2\xB7 rD kochen \xC2\xB7 rE kochen");
}

TEST_F(PromptTest, EmptyVaultGivesEmptyBlocks) {
  list_notes(memory);
  EXPECT_EQ(notes_for_prompt(memory, "alles", 4), "");
  EXPECT_EQ(lessons_for_prompt(memory, "alles", 4), "");
  EXPECT_EQ(recipes_for_prompt(memory, "alles", 4), "");
}

}  // namespace
}  // namespace velk::memory
