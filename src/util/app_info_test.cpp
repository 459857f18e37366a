/*
 * Points HOME into a temporary folder before asking for paths, so the expected values are known
 * and the folders made as a side effect land there. The record is checked through its visitor and
 * field by field.
 */
#include "util/app_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/paths.hpp"
#include "util/test_tempdir.hpp"
#include "util/version.hpp"

namespace {

using velk::util::testing::ScopedEnv;
using velk::util::testing::TempDir;

// Records the keys a record visitor sees, in order.
struct KeyRecorder {
  std::vector<std::string> keys;
  // A template because the visitor passes both strings and a bool; the value itself is ignored.
  template <class T>
  void operator()(std::string_view key, T&) {
    keys.emplace_back(key);
  }
};

TEST(AppInfo, FieldsInOrderAndFilled) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  auto info = velk::util::app_info();

  KeyRecorder rec;
  // Unqualified: found through the namespace of its AppInfo argument.
  fields(rec, info);
  EXPECT_EQ(rec.keys, (std::vector<std::string>{"name", "version", "build", "data_dir", "workspace_dir",
                                                "log_file", "uninstaller_available"}));

  EXPECT_EQ(info.name, "VELK");
  // A literal, so this test must change together with the program's version.
  EXPECT_EQ(info.version, "1.2.10");
  EXPECT_EQ(velk::util::version(), "1.2.10");
  EXPECT_EQ(info.build, "release");
  EXPECT_EQ(info.data_dir, (home.path() / ".velk").string());
  EXPECT_EQ(info.workspace_dir, (home.path() / "VELK_Workspace").string());
  EXPECT_EQ(info.log_file, (home.path() / ".velk" / "logs" / "velk.log").string());
  EXPECT_FALSE(info.uninstaller_available) << "the test binary has no uninstaller beside it";
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".velk" / "logs"));
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "VELK_Workspace"));
}

TEST(AppInfo, PathsThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir base;
  // The byte FF occurs nowhere in valid UTF-8, so this one byte must come back as the three bytes
  // EF BF BD.
  ScopedEnv env("HOME", (base.path() / "a\xFFz").string());
  auto info = velk::util::app_info();
  EXPECT_EQ(info.data_dir, (base.path() / "a\xEF\xBF\xBDz" / ".velk").string());
}

TEST(Paths, DataDirWithoutHomeIsRelative) {
  TempDir cwd;
  // The working directory belongs to the whole process, so it is kept here and put back at the
  // end, before the temporary folder goes away.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  {
    ScopedEnv env("HOME", "");
    EXPECT_EQ(velk::util::data_dir(), std::filesystem::path(".") / ".velk");
    EXPECT_TRUE(std::filesystem::is_directory(cwd.path() / ".velk"));
  }
  std::filesystem::current_path(old);
}

}  // namespace
