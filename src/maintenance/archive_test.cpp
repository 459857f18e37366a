/*
 * Runs the archive, restore and report functions against a real temporary vault and checks the
 * files left behind. The fixture creates the section folders before each test, and its tasks()
 * helper writes numbered task notes and reads them back through memory::Memory, so archive_tasks
 * gets them in the order the program itself produces.
 */
#include "maintenance/archive.hpp"

#include <gtest/gtest.h>

#include "memory/files.hpp"
#include "memory/notes.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"

namespace velk::maintenance {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

struct ArchiveTest : ::testing::Test {
  TempDir tmp;
  fs::path vault() const { return tmp.path(); }
  void SetUp() override {
    for (auto s : memory::kSections) fs::create_directories(vault() / s);
  }
  // Writes t000.md up to n-1 and returns the vault's notes. A second call rewrites the earlier
  // files and adds the further ones, so tasks(62) after tasks(60) leaves 62 notes, not 122.
  std::vector<memory::MemoryNote> tasks(int n) {
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "t%03d.md", i);
      // The creation value grows with the number (1000, 1001, ...), which makes t000 the oldest
      // note.
      EXPECT_TRUE(memory::write_file(vault() / "20 Aufgaben" / name,
                                     "---\ntype: aufgabe\nerstellt: \"" + std::to_string(1000 + i) + "\"\n---\n# t\n"));
    }
    memory::Memory m(vault());
    // The listing has to run before notes() is read; the result is returned by value and so
    // outlives `m`.
    memory::list_notes(m);
    return m.notes();
  }
};

TEST_F(ArchiveTest, KeepsSixtyNewest) {
  UpkeepBackup b = make_backup(vault());
  std::vector<std::string> created;
  // Exactly 60 tasks is still within the limit, so nothing moves and no archive folder appears.
  EXPECT_EQ(archive_tasks(vault(), tasks(60), b, created), 0u);
  EXPECT_FALSE(fs::exists(vault() / "20 Aufgaben/Archiv"));
  // The oldest (t000) has a namesake in the archive already: it is kept under " 2".
  fs::create_directories(vault() / "20 Aufgaben/Archiv");
  ASSERT_TRUE(memory::write_file(vault() / "20 Aufgaben/Archiv/t000.md", "older archive"));
  auto notes = tasks(62);
  EXPECT_EQ(archive_tasks(vault(), notes, b, created), 2u);
  // Newest first, t001 sits at index 60 and t000 at 61, hence this order. t000 finds its name
  // taken and gets the " 2".
  EXPECT_EQ(created, (std::vector<std::string>{"20 Aufgaben/Archiv/t001.md", "20 Aufgaben/Archiv/t000 2.md"}));
  EXPECT_EQ(memory::read_file(vault() / "20 Aufgaben/Archiv/t000.md"), "older archive");
  // The backup keeps the original path and name, not the archive's.
  EXPECT_TRUE(fs::exists(b.folder / "20 Aufgaben/t000.md"));
  EXPECT_FALSE(fs::exists(vault() / "20 Aufgaben/t001.md"));
}

TEST_F(ArchiveTest, RestorePutsBackOnlyWhatTheBackupHolds) {
  fs::path root = vault() / ".velk-backup/x";
  fs::create_directories(root / "10 Lektionen");
  fs::create_directories(root / "30 Notizen");
  ASSERT_TRUE(memory::write_file(root / "10 Lektionen/a.md", "A"));
  ASSERT_TRUE(memory::write_file(root / "30 Notizen/n.md", "N"));
  // With the folder gone, the restore has to create it again before it can copy n.md.
  fs::remove_all(vault() / "30 Notizen");
  ASSERT_TRUE(memory::write_file(vault() / "10 Lektionen/a.md", "changed"));
  // This file has no copy in the backup and must survive, as a restore only overwrites and adds.
  ASSERT_TRUE(memory::write_file(vault() / "10 Lektionen/other.md", "other"));
  ASSERT_TRUE(restore_backup(root, root, vault()));
  EXPECT_EQ(memory::read_file(vault() / "10 Lektionen/a.md"), "A");
  EXPECT_EQ(memory::read_file(vault() / "30 Notizen/n.md"), "N");
  EXPECT_EQ(memory::read_file(vault() / "10 Lektionen/other.md"), "other");
  fs::create_directories(vault() / "empty");
  // An empty backup is a success without any copying.
  EXPECT_TRUE(restore_backup(vault() / "empty", vault() / "empty", vault()));
}

TEST_F(ArchiveTest, ReportNote) {
  UpkeepReport r;
  r.backup = ".velk-backup/b";
  r.merged = 2;
  // Summary and model are still empty here, so this entry shows the dash in both places; the
  // second entry below has them filled.
  write_report(vault(), r);
  r.summary = "kleiner";
  r.model = "m1";
  write_report(vault(), r);
  std::string text = *memory::read_file(vault() / std::string(kReportNote));
  // The title is written once, when the note is new, and entries follow it.
  EXPECT_TRUE(text.starts_with("# Gedächtnispflege\n\n## "));
  EXPECT_NE(text.find("\n\xE2\x80\x93\n\n- Lektionen: 2 zusammengeführt, 0 verbessert, 0 entfernt\n"), std::string::npos);
  EXPECT_NE(text.find("- Modell: \xE2\x80\x93\n- Sicherung: `.velk-backup/b`\n"), std::string::npos);
  EXPECT_NE(text.find("\nkleiner\n"), std::string::npos);
  // A fixed text works because it is copied unchanged. The heading holds the current time, so only
  // the end of the note is compared.
  r.finished = "2025-01-01T00:00:00+00:00";
  write_undo_entry(vault(), r);
  text = *memory::read_file(vault() / std::string(kReportNote));
  EXPECT_TRUE(text.ends_with("\nPflege vom 2025-01-01T00:00:00+00:00 rückgängig gemacht (Sicherung `.velk-backup/b` "
                             "zurückgespielt).\n"));
  // A report note that is not text keeps its bytes.
  ASSERT_TRUE(memory::write_file(vault() / std::string(kReportNote), "\xFF\xFE"));
  // These bytes are not valid UTF-8, so the append stops before its write.
  write_report(vault(), r);
  EXPECT_EQ(memory::read_file(vault() / std::string(kReportNote)), "\xFF\xFE");
}

}  // namespace
}  // namespace velk::maintenance
