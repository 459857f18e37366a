/*
 * Walks one entry through its life in a temporary config folder: absent, written, switched off by
 * hand, written again and removed. The steps build on each other, so their order matters.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace velk::platform {
namespace {
namespace fs = std::filesystem;

TEST(Autostart, SwitchesTheEntryOnAndOff) {
  // mkdtemp replaces the X characters in place, so the string must be writable, and it holds the
  // real folder name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "velk-autostart-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  AutostartConfig config{root / "config"};
  EXPECT_EQ(autostart_entry_path(config), root / "config" / "autostart" / "velk.desktop");

  EXPECT_FALSE(start_at_login_enabled(config));
  EXPECT_TRUE(disable_start_at_login(config).has_value());  // nothing to remove is fine

  ASSERT_TRUE(enable_start_at_login("/opt/my velk/velk", config).has_value());
  EXPECT_TRUE(start_at_login_enabled(config));
  std::ifstream in(autostart_entry_path(config));
  std::stringstream text;
  text << in.rdbuf();
  // The leading line break in the search text proves that the key starts its own line.
  EXPECT_NE(text.str().find("\nExec=\"/opt/my velk/velk\" --autostart\n"), std::string::npos) << text.str();

  // The user switched it off in the desktop's settings.
  { std::ofstream(autostart_entry_path(config), std::ios::app) << "Hidden=true\n"; }
  EXPECT_FALSE(start_at_login_enabled(config));

  // Switching on again writes a fresh entry; switching off removes it.
  ASSERT_TRUE(enable_start_at_login("/opt/velk/velk", config).has_value());
  // Holds only if the rewrite replaced the file, since an appended entry would still contain the
  // Hidden line.
  EXPECT_TRUE(start_at_login_enabled(config));
  ASSERT_TRUE(disable_start_at_login(config).has_value());
  EXPECT_FALSE(fs::exists(autostart_entry_path(config)));
  EXPECT_FALSE(start_at_login_enabled(config));
  fs::remove_all(root);
}

}  // namespace
}  // namespace velk::platform
