#include "toolsets/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace velk::toolsets {
namespace {

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("velk_helpers_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(UserInstalledToolsets, InstalledNotImageNotLeftOut) {
  const Strings table = {"web", "node", "python", "docs", "build"};
  auto report = toolsets::read_toolset_report("INSTALLED web\nINSTALLED node\nIMAGE node\nINSTALLED docs\nnoise\nIMAGE python\n");
  EXPECT_EQ(toolsets::user_installed(table, report, {}), (Strings{"web", "docs"}));
  EXPECT_EQ(toolsets::user_installed(table, report, {"docs"}), (Strings{"web"}));
  auto no_image = toolsets::read_toolset_report("INSTALLED node\r\nINSTALLED build\r\n");
  EXPECT_EQ(toolsets::user_installed(table, no_image, {}), (Strings{"node", "build"}));
}

TEST(InstalledIds, TableOrder) {
  EXPECT_EQ(toolsets::installed_ids({"web", "node", "python", "docs"}, {"python", "web", "Node", "extra"}),
            (std::vector<std::string>{"web", "python"}));
}

}  // namespace
}  // namespace velk::toolsets
