/*
 * Checks the id lookup against real files in a temporary folder, first with the folder passed in
 * and then with the default one found through HOME.
 */
#include "settings/style_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/test_tempdir.hpp"

namespace velk::styles {
namespace {

TEST(StyleCheck, BuiltInAndOwnStyles) {
  util::testing::TempDir dir;
  const auto folder = dir.path() / "profile" / "styles";
  // A directory whose name ends in ".md": the id is well formed and the path exists, so only the
  // file-type check can refuse it.
  std::filesystem::create_directories(folder / "folder-style.md");
  std::ofstream(folder / "mine.md") << "";           // an empty file still counts
  std::ofstream(folder / "Upper.md") << "x";         // ids hold no capitals
  // Both files exist, so the 41-character id can fail only on its length, while 40 is the longest
  // that passes.
  std::ofstream(folder / (std::string(41, 'a') + ".md")) << "x";
  std::ofstream(folder / (std::string(40, 'a') + ".md")) << "x";

  const std::pair<std::string, bool> cases[] = {
      {"short", true},      {"normal", true},       {"detailed", true},
      {"learning", true},   {"explaining", true},   {"Normal", false},
      {"mine", true},       {"gone", false},        {"folder-style", false},
      {"Upper", false},     {"", false},            {std::string(41, 'a'), false},
      {std::string(40, 'a'), true}, {"../mine", false}, {"mine.md", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(style_exists(id, folder), want) << id;

  // Built-in ids pass without any folder.
  EXPECT_TRUE(style_exists("normal", dir.path() / "missing"));
  EXPECT_FALSE(style_exists("mine", dir.path() / "missing"));
}

TEST(StyleCheck, DefaultFolderIsInTheDataFolder) {
  util::testing::TempDir home;
  util::testing::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(styles_folder(), home.path() / ".velk" / "profile" / "styles");
  std::filesystem::create_directories(styles_folder());
  // The same id is asked before and after its file is written, so a remembered first answer would
  // fail the last check.
  EXPECT_FALSE(style_exists("house"));
  std::ofstream(styles_folder() / "house.md") << "# House";
  EXPECT_TRUE(style_exists("house"));
}

}  // namespace
}  // namespace velk::styles
