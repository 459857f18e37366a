/*
 * Checks the prompt pieces that come from the installation against literal texts: which note
 * supplies the list of programs, how a long list is cut, and when a piece stays empty. The cache
 * key and the token share are checked with known values, because other code may compare or show
 * them.
 */
#include "agent/prompt_sections.hpp"

#include <gtest/gtest.h>

namespace velk::agent {
namespace {

TEST(InstalledPrograms, NoteIsFoundByTitleAndKind) {
  using Note = MemoryPort::Note;
  struct Case {
    std::vector<Note> notes;
    i18n::Lang lang;
    std::string expected;
  };
  const std::string en = "\n\n# Already installed in the sandbox (do not install again)\n";
  const std::string de = "\n\n# Bereits in der Sandbox installiert (nicht noch einmal installieren)\n";
  // French gets the English heading, since German is the only other wording. The rows with an
  // empty result differ from a working one in a single point: the kind, the title, or a body that
  // has only a heading.
  const Case cases[] = {
      {{{"installierte programme", "notiz", "# Installierte Programme\n- ffmpeg (für: video)\n- gimp"}},
       i18n::Lang::en, en + "- ffmpeg (für: video)\n- gimp"},
      {{{"Installierte Programme", "notiz", "- jq"}}, i18n::Lang::de, de + "- jq"},
      {{{"Installierte Programme", "notiz", "- jq"}}, i18n::Lang::fr, en + "- jq"},
      {{{"Installierte Programme", "kern", "- jq"}}, i18n::Lang::en, ""},
      {{{"Andere Notiz", "notiz", "- jq"}}, i18n::Lang::en, ""},
      {{{"Installierte Programme", "notiz", "# Installierte Programme\n\n"}}, i18n::Lang::en, ""},
      // The first matching note counts, even when it lists nothing.
      {{{"Installierte Programme", "notiz", "# only a heading"}, {"Installierte Programme", "notiz", "- late"}},
       i18n::Lang::en, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(installed_programs_section(c.notes, c.lang), c.expected);
}

TEST(InstalledPrograms, LongListIsCutTo800Characters) {
  std::string body;
  // Each line has at least 11 characters, so 200 of them are well over the limit.
  for (int i = 0; i < 200; ++i) body += "- program" + std::to_string(i) + "\n";
  std::string text = installed_programs_section({{"Installierte Programme", "notiz", body}}, i18n::Lang::en);
  // The heading ends in ")" and a line break; skipping those two characters leaves just the list,
  // which the limit applies to.
  std::string list = text.substr(text.find(")\n") + 2);
  EXPECT_TRUE(list.ends_with("…"));
  // size() counts bytes, which equals characters here because the list is plain ASCII. The
  // ellipsis comes on top of the 800 and takes several bytes, hence its own size().
  EXPECT_EQ(list.size(), 800 + std::string("…").size());
}

TEST(PromptLines, UserNameAndSkill) {
  EXPECT_EQ(user_name_line("", i18n::Lang::en), "");
  EXPECT_EQ(user_name_line("  ", i18n::Lang::de), "");
  EXPECT_EQ(user_name_line("Ana", i18n::Lang::en),
            "\n\nThe person you work for is called Ana. Address them by this name now and then in your answers.");
  EXPECT_TRUE(user_name_line("Ana", i18n::Lang::de).starts_with("\n\nDie Person, für die du arbeitest, heißt Ana."));
  EXPECT_EQ(chosen_skill_block("# Skill: x"), "\n\n[VELK: the user chose this skill – follow it.]\n# Skill: x");
}

TEST(PromptCacheKey, DigestOfTheSystemPrompt) {
  std::string a = prompt_cache_key("system A");
  EXPECT_TRUE(a.starts_with("chat:"));
  EXPECT_EQ(a.size(), 5u + 32u);
  // The key must depend on the prompt alone: equal prompts share it, and different ones do not.
  EXPECT_EQ(a, prompt_cache_key("system A"));
  EXPECT_NE(a, prompt_cache_key("system B"));
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(prompt_cache_key("abc"), "chat:ba7816bf8f01cfea414140de5dae2223");
}

TEST(TokenShare, CharactersDividedByThree) {
  EXPECT_EQ(token_share(""), 0u);
  EXPECT_EQ(token_share("abcdef"), 2u);
  // These are six bytes in UTF-8 but three characters, so the share is 3 / 3 = 1; counting bytes
  // would give 2.
  EXPECT_EQ(token_share("äöü"), 1u);  // characters, not bytes
}

}  // namespace
}  // namespace velk::agent
