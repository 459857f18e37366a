/*
 * Checks on a real folder tree that backup_dirs returns directories and leaves out a plain file
 * and a symbolic link.
 */
#include "maintenance/backup_dirs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // The running test's name is part of the path, so tests with different names do not share a
    // folder.
    path_ = fs::temp_directory_path() /
            ("velk_helpers_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run may have left.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(BackupDirs, RealDirectoriesOnly) {
  TempDir dir;
  fs::create_directories(dir.path() / "2026-12-01");
  fs::create_directories(dir.path() / "2026-12-02");
  std::ofstream(dir.path() / "stray.txt") << "x";
  fs::create_directory_symlink(dir.path() / "2026-12-01", dir.path() / "link");
  auto dirs = maintenance::backup_dirs(dir.path());
  // Directory iteration has no fixed order, so sort before comparing.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<fs::path>{dir.path() / "2026-12-01", dir.path() / "2026-12-02"}));
  // A missing folder gives an empty list, not an exception.
  EXPECT_TRUE(maintenance::backup_dirs(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace velk::maintenance
