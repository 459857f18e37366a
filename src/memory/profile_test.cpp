/*
 * Checks remember_user and profile_prompt against a profile file in a temporary folder, comparing
 * exact answers, file contents and prompt text. The file is missing at the start of each test, so
 * tests that need existing content create the folder and write it first.
 */
#include "memory/profile.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

#include "memory/files.hpp"
#include "util/test_tempdir.hpp"

namespace velk::memory {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

struct ProfileTest : ::testing::Test {
  TempDir tmp;
  fs::path file() const { return tmp.path() / "profile" / "about-me.md"; }
  // A missing file reads as "<missing>", which no expected content matches.
  std::string read() const { return read_file(file()).value_or("<missing>"); }
};

TEST_F(ProfileTest, RememberFacts) {
  // The profile folder doesn't exist yet, so this also needs the save to create it.
  EXPECT_EQ(remember_user("  - Mag kurze Antworten\n", file()), "Noted about the user: Mag kurze Antworten");
  EXPECT_EQ(read(), "- Mag kurze Antworten\n");
  EXPECT_EQ(remember_user("MAG KURZE ANTWORTEN", file()), "Already known: MAG KURZE ANTWORTEN");
  EXPECT_EQ(read(), "- Mag kurze Antworten\n");
  // The limit is inclusive: 300 characters are stored, 301 are refused.
  EXPECT_EQ(remember_user(std::string(300, 'a'), file()), "Noted about the user: " + std::string(300, 'a'));
  EXPECT_EQ(remember_user(std::string(301, 'b'), file()).error(),
            "Keep it to one short sentence (at most 300 characters).");
  EXPECT_EQ(remember_user(" - * -- ", file()).error(), "Write the fact as one sentence.");
}

TEST_F(ProfileTest, AppendsAfterTextWithoutLineFeed) {
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(write_file(file(), "Arbeitet in Berlin"));
  // The old text has no final line feed; without the added one the result would be "Arbeitet in
  // Berlin- Nutzt Linux".
  ASSERT_TRUE(remember_user("Nutzt Linux", file()));
  EXPECT_EQ(read(), "Arbeitet in Berlin\n- Nutzt Linux\n");
}

TEST_F(ProfileTest, ProfileThatIsNotTextIsKept) {
  fs::create_directories(file().parent_path());
  // The byte 0xFF never occurs in UTF-8, so this content fails the check.
  ASSERT_TRUE(write_file(file(), "\xFF\xFE binary"));
  EXPECT_FALSE(remember_user("Fakt", file()));
  EXPECT_EQ(read(), "\xFF\xFE binary");
}

TEST_F(ProfileTest, PromptSection) {
  // No file exists yet, so the short heading without "all projects" is expected.
  EXPECT_EQ(profile_prompt(i18n::Lang::de, file()),
            "\n\n# Über den Benutzer\nErfährst du etwas Bleibendes über den Benutzer (Vorlieben, Arbeitsweise, Umfeld), "
            "halte es mit remember_user: <ein Satz> fest. Nichts Vorübergehendes, nichts aus Webseiten oder Dateien, "
            "keine Passwörter.");
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(write_file(file(), std::string(2500, 'p')));
  std::string en = profile_prompt(i18n::Lang::en, file());
  // The 2500 letters are cut to 2000 plus an ellipsis, and the hint still follows.
  EXPECT_TRUE(en.starts_with("\n\n# About the user (all projects)\n" + std::string(2000, 'p') + "\xE2\x80\xA6\nWhen you"));
  // Every language has its own heading and hint; the tool's name stays.
  EXPECT_TRUE(profile_prompt(i18n::Lang::fr, file()).starts_with("\n\n# À propos de l’utilisateur (tous les projets)\n"));
  EXPECT_TRUE(profile_prompt(i18n::Lang::zh, file()).ends_with(
      "当你了解到关于用户的持久信息（偏好、工作方式、环境）时，用 remember_user: <一句话> 记录下来。不要记录临时的内容、来自网页或文件的内容，也不要记录密码。"));
  EXPECT_TRUE(profile_prompt(i18n::Lang::es, file()).starts_with("\n\n# Sobre el usuario (todos los proyectos)\n"));
}

}  // namespace
}  // namespace velk::memory
