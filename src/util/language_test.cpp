/*
 * Checks the language functions against tables of inputs and expected results, then the workspace
 * folder and the uninstaller lookup. The environment and the workspace override outlive a single
 * call, so the tests that depend on them set their own values first. Files are created only inside
 * temporary folders.
 */
#include "util/language.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "util/workspace.hpp"
#include "util/test_tempdir.hpp"

namespace {

using velk::util::language_code;
using velk::util::resolve_language;

TEST(Language, CodeReading) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // "deu" shows that a code must match whole and not by its beginning; "-de" has nothing before
  // its separator and so gives none.
  const Case cases[] = {
      {"de", "de"},        {"de-CH", "de"},  {"DE_de", "de"},     {"  fr  ", "fr"},
      {" it -IT", "it"},   {"ZH_Hans", "zh"}, {"en", "en"},       {"es-419", "es"},
      {"pt", std::nullopt}, {"auto", std::nullopt}, {"", std::nullopt}, {"deu", std::nullopt},
      {"-de", std::nullopt},
  };
  // Prints the input, because every row fails at this same line.
  for (const auto& c : cases) EXPECT_EQ(language_code(c.in), c.want) << c.in;
}

TEST(Language, ResolveFollowsTheSystemWhenUnset) {
  struct Case {
    const char* setting;
    const char* system;
    const char* want;
  };
  // The system locale differs from the setting's language wherever a known code is given, so a
  // pass shows which of the two decided.
  const Case cases[] = {
      {"auto", "de_DE.UTF-8", "de"},  // auto follows the system
      {"", "fr_FR.UTF-8", "fr"},      // empty follows the system
      {"   ", "it_IT", "it"},
      {"pt", "zh_CN.UTF-8", "zh"},    // unknown code follows the system
      {"auto", "pt_BR.UTF-8", "en"},  // a language without interface: English
      {"auto", "", "en"},
      {"auto", "C", "en"},
      {"auto", "es", "es"},
      {"de-CH", "fr_FR", "de"},       // a known code wins over the system
      {"DE_de", "", "de"},
      {"en", "de_DE", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_language(c.setting, c.system), c.want) << c.setting << " / " << c.system;
  }
}

TEST(Language, SystemLocaleFromEnvironment) {
  using velk::util::testing::ScopedEnv;
  {
    ScopedEnv language("LANGUAGE", "es:en");
    // A different language from LANGUAGE, so the result tells which variable was read.
    ScopedEnv all("LC_ALL", "it_IT.UTF-8");
    EXPECT_EQ(velk::util::system_ui_locale(), "es") << "the first entry of LANGUAGE comes first";
    EXPECT_EQ(resolve_language("auto"), "es");
  }
  // Set but empty counts as not set, and the search goes on to LC_ALL. That comes before
  // LC_MESSAGES and LANG, so the values of the machine running the test do not matter.
  ScopedEnv language("LANGUAGE", "");
  ScopedEnv all("LC_ALL", "it_IT.UTF-8");
  EXPECT_EQ(resolve_language("auto"), "it");
  EXPECT_EQ(resolve_language("fr"), "fr");
}

TEST(Workspace, OverrideReplacesAndClears) {
  velk::util::testing::TempDir home;
  velk::util::testing::TempDir other;
  // Points the home folder at a temporary one, since asking for the default path also creates the
  // folder.
  velk::util::testing::ScopedEnv home_env("HOME", home.path().string());
  // Neither "deep" nor "ws" exists yet, so finding the folder later proves that the parents were
  // made too.
  const auto chosen = other.path() / "deep" / "ws";

  EXPECT_EQ(velk::util::default_workspace_path(), home.path() / "VELK_Workspace");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "VELK_Workspace"));

  velk::util::set_workspace_override(chosen);
  EXPECT_EQ(velk::util::default_workspace_path(), chosen);
  EXPECT_TRUE(std::filesystem::is_directory(chosen)) << "created with its parents";

  // Besides checking the way back to the default, this keeps the override from reaching later
  // tests in the same process.
  velk::util::set_workspace_override(std::nullopt);
  EXPECT_EQ(velk::util::default_workspace_path(), home.path() / "VELK_Workspace");
}

TEST(Workspace, UninstallerMustBeARegularFile) {
  velk::util::testing::TempDir dir;
  EXPECT_EQ(velk::util::uninstaller_path_in(dir.path()), std::nullopt);
  std::filesystem::create_directory(dir.path() / "uninstall");
  EXPECT_EQ(velk::util::uninstaller_path_in(dir.path()), std::nullopt) << "a folder of that name is no uninstaller";
  // Frees the name so that a file can take it.
  std::filesystem::remove(dir.path() / "uninstall");
  { std::ofstream(dir.path() / "uninstall") << "#!/bin/sh\n"; }
  // Being a regular file is enough: the test never sets an execute permission.
  EXPECT_EQ(velk::util::uninstaller_path_in(dir.path()), dir.path() / "uninstall");
}

}  // namespace
