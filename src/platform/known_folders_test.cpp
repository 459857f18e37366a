#include "platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace velk::platform {
namespace {
namespace fs = std::filesystem;

EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(UserDirs, ParsesTheDesktopFileForm) {
  const fs::path home = "/home/ann";
  struct Case {
    const char* name;
    const char* text;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"home relative", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
      {"absolute", "XDG_DOCUMENTS_DIR=\"/data/docs\"\n", fs::path("/data/docs")},
      {"comments and other keys",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\r\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       home / "My Docs"},
      {"escaped quote", "XDG_DOCUMENTS_DIR=\"$HOME/a\\\"b\"\n", home / "a\"b"},
      {"commented out", "#XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", std::nullopt},
      {"relative value refused", "XDG_DOCUMENTS_DIR=\"Docs\"\n", std::nullopt},
      {"unquoted refused", "XDG_DOCUMENTS_DIR=$HOME/Docs\n", std::nullopt},
      {"unterminated refused", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\n", std::nullopt},
      {"longer key is another key", "XDG_DOCUMENTS_DIRX=\"$HOME/Docs\"\n", std::nullopt},
      {"$HOMEX is not $HOME", "XDG_DOCUMENTS_DIR=\"$HOMEX/Docs\"\n", std::nullopt},
      {"last valid line wins", "XDG_DOCUMENTS_DIR=\"$HOME/One\"\nXDG_DOCUMENTS_DIR=\"$HOME/Two\"\n",
       home / "Two"},
      {"missing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_user_dir(c.text, "XDG_DOCUMENTS_DIR", home), c.expected);
  }
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velk-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FoldersTest, DocumentsComeFromUserDirsOrDefault) {
  fs::path home = root_ / "home";
  fs::path config = root_ / "config";
  fs::create_directories(config);
  auto env = table({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});

  EXPECT_EQ(documents_dir(env), home / "Documents");  // no user-dirs.dirs

  { std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"; }
  EXPECT_EQ(documents_dir(env), home / "Dokumente");

  // Pointing at the profile itself means "no such folder" to the desktop.
  { std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n"; }
  EXPECT_EQ(documents_dir(env), home / "Documents");

  // Without XDG_CONFIG_HOME the file is looked up in ~/.config.
  fs::create_directories(home / ".config");
  { std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"; }
  EXPECT_EQ(documents_dir(table({{"HOME", home.string()}})), fs::path("/srv/docs"));
}

TEST(KnownFolders, BaseFoldersFollowTheirVariables) {
  auto env = table({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "relative/data"}});
  EXPECT_EQ(profile_dir(env), fs::path("/home/ann"));
  EXPECT_EQ(config_home(env), fs::path("/cfg"));
  EXPECT_EQ(data_home(env), fs::path("/home/ann/.local/share"));  // relative values are ignored
  EXPECT_EQ(config_home(table({{"HOME", "/home/bo"}})), fs::path("/home/bo/.config"));
}

TEST(KnownFolders, HonestAnswersForWhatLinuxDoesNotTell) {
  EXPECT_FALSE(user_idle_seconds().has_value());
}

}  // namespace
}  // namespace velk::platform
