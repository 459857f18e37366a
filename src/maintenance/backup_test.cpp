/*
 * Checks in temporary vaults which paths backup_file copies and which folders prune_backups
 * leaves.
 */
#include "maintenance/backup.hpp"

#include <gtest/gtest.h>

#include "memory/files.hpp"
#include "util/test_tempdir.hpp"

namespace velk::maintenance {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

TEST(Backup, CopiesFilesOnly) {
  TempDir tmp;
  UpkeepBackup b = make_backup(tmp.path());
  EXPECT_TRUE(b.name.starts_with(".velk-backup/"));
  EXPECT_EQ(b.folder, tmp.path() / b.name);
  EXPECT_TRUE(backup_file(b, "10 Lektionen/missing.md"));
  fs::create_directories(tmp.path() / "10 Lektionen" / "folder");
  EXPECT_TRUE(backup_file(b, "10 Lektionen/folder"));
  // Neither the missing file nor the folder was copied, so even the backup's own folder does not
  // exist yet.
  EXPECT_FALSE(fs::exists(b.folder));
  ASSERT_TRUE(memory::write_file(tmp.path() / "10 Lektionen/a.md", "alt"));
  ASSERT_TRUE(backup_file(b, "10 Lektionen/a.md"));
  EXPECT_EQ(memory::read_file(b.folder / "10 Lektionen/a.md"), "alt");
  ASSERT_TRUE(memory::write_file(tmp.path() / "10 Lektionen/a.md", "neu"));
  // The second copy into the same backup replaces "alt" with "neu".
  ASSERT_TRUE(backup_file(b, "10 Lektionen/a.md"));
  EXPECT_EQ(memory::read_file(b.folder / "10 Lektionen/a.md"), "neu");
}

TEST(Backup, PruningKeepsTheNewestAndTheOneUndoNeeds) {
  TempDir tmp;
  fs::path root = tmp.path() / kBackupFolder;
  for (int i = 1; i <= 7; ++i) fs::create_directories(root / ("2025-01-0" + std::to_string(i) + " 000000"));
  // The name sorts before the dated folders, yet a plain file is neither counted nor removed.
  ASSERT_TRUE(memory::write_file(root / "0-plain-file", "x"));
  // Seven folders are two over the limit. The first is passed over but counted, the second goes,
  // and six remain.
  prune_backups(tmp.path(), ".velk-backup/2025-01-01 000000");
  EXPECT_TRUE(fs::exists(root / "2025-01-01 000000"));
  EXPECT_FALSE(fs::exists(root / "2025-01-02 000000"));
  EXPECT_TRUE(fs::exists(root / "2025-01-03 000000"));
  EXPECT_TRUE(fs::exists(root / "0-plain-file"));
  // Without a name to keep, the oldest of those six loses its protection and five are left.
  prune_backups(tmp.path());
  std::size_t left = 0;
  for (auto& e : fs::directory_iterator(root)) left += e.is_directory();
  EXPECT_EQ(left, 5u);
  EXPECT_FALSE(fs::exists(root / "2025-01-01 000000"));
}

}  // namespace
}  // namespace velk::maintenance
