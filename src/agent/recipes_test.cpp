/*
 * Checks recipe learning without calling a model: replies are built by hand and given to
 * store_recipe, and the note is read back from a temporary vault. Title clean-up and the prompt
 * are tested on their own.
 */
#include "agent/recipes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"

namespace velk::agent {
namespace {

// Binary mode leaves line ends as they were written, which the exact comparison needs. A file that
// cannot be opened reads as empty.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The doubled backslashes put a backslash and an "n" into the string, the JSON escape that parsing
// turns into a line break.
const std::string kSteps = "## When\\nA web page must become a PDF.\\n\\n## Steps\\n1. chromium --print-to-pdf";

std::string reply(std::string_view title, std::string_view tags = "pdf, web") {
  // The doubled braces are fmt's way of writing a single one.
  return fmt::format(R"({{"titel": "{}", "schritte": "{}", "tags": "{}"}})", title, kSteps, tags);
}

TEST(RecipeTitle, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"PDF: from a web/page?", "PDF from a web page"},
      {"  Größe-ändern  ", "Größe-ändern"},
      {std::string(80, 'a'), std::string(70, 'a')},
      {"???", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(recipe_title(in), want) << in;
}

TEST(StoreRecipe, WritesTheNoteOnceAndMarksWebRecipes) {
  util::testing::TempDir dir;
  memory::Memory vault = memory::ensure_vault(dir.path() / "vault");
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3);
  // None of these may create a note: the refusal word in two spellings, text without JSON, and
  // steps far below the 40 byte minimum.
  for (std::string none : {"NONE", "  none \n", "no recipe here", R"({"titel": "x", "schritte": "short"})"}) {
    EXPECT_FALSE(store_recipe(vault, none, now)) << none;
  }
  auto id = store_recipe(vault, reply("PDF: from a web/page?", "a [b]\\nc"), now);
  ASSERT_TRUE(id);
  // The id is the path relative to the vault folder, and the file name is the cleaned title.
  EXPECT_EQ(*id, "05 Handgriffe/PDF from a web page.md");
  std::string text = read_all(vault.current_vault_dir() / *id);
  EXPECT_EQ(text,
            "---\ntype: handgriff\nquelle: gelernt\nversion: 0\nerstellt: 2026-01-02T03:00:00+00:00\n"
            "tags: [velk/handgriff, velk/gelernt, a  b  c]\n---\n# PDF from a web page\n\n## When\nA web page must become a "
            "PDF.\n\n## Steps\n1. chromium --print-to-pdf\n");
  // The same title in other letter case is known already.
  EXPECT_FALSE(store_recipe(vault, reply("pdf FROM a web page"), now));

  // After the run read the web, a new recipe is a marked proposal.
  vault.set_web();
  auto web = store_recipe(vault, reply("Fetch a feed"), now);
  ASSERT_TRUE(web);
  std::string marked = read_all(vault.current_vault_dir() / *web);
  EXPECT_NE(marked.find("quelle: gelernt\nstatus: vorschlag\nherkunft: web\nversion: 0\n"), std::string::npos) << marked;
}

TEST(RecipePrompt, LanguageAndCuts) {
  // recipe_prompt takes no language but follows the current one; Italian stands for the languages
  // that get the English prompt.
  i18n::set_current_language(i18n::Lang::it);
  std::string p = recipe_prompt(std::string(700, 't'), "steps", "answer");
  EXPECT_TRUE(p.starts_with("You maintain the memory of an AI agent.")) << p;
  // Of the 700 characters 600 remain, followed by the ellipsis.
  EXPECT_NE(p.find("Task: " + std::string(600, 't') + "…\n"), std::string::npos);
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_TRUE(recipe_prompt("a", "b", "c").starts_with("Du pflegst das Gedächtnis"));
  // The language outlives the test, so it is set to English again for those that run later.
  i18n::set_current_language(i18n::Lang::en);
}

}  // namespace
}  // namespace velk::agent
