/*
 * Builds small gzip-compressed tar files with libarchive and runs `unpack_tar` on them in a
 * temporary folder. One test checks a good tree, one a table of entries that must be refused, and
 * one input that is no archive or does not exist. The refusal tests also check that no target
 * folder is left behind.
 */
#include "util/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "util/test_tempdir.hpp"

namespace velk::util {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;  // the content of a file, the target of a link
  // Makes the entry a hard link to `data`, which then stands for the target, not for content.
  bool hard = false;
};

// The ASSERT here leaves only this helper, so a test goes on even when the archive could not be
// opened for writing.
void write_tar(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0755);
    if (e.hard) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.data.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
      // The size belongs in the tar header, so it must be set before the header is written.
      if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A file that cannot be opened reads as "", so a missing entry shows as a failed comparison.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Unpack, WritesTheTreeAndReplacesWhatWasThere) {
  testing::TempDir dir;
  const fs::path tar = dir.path() / "p.tar.gz", into = dir.path() / "out";
  fs::create_directories(into);
  // Left over from an earlier unpacking; it must be gone afterwards.
  std::ofstream(into / "stale") << "old";
  // "copy" comes after "bin/velk" because a hard link needs its target on disk already.
  write_tar(tar, {{"bin", AE_IFDIR, ""}, {"bin/velk", AE_IFREG, "program"}, {"current", AE_IFLNK, "bin/velk"},
                  {"copy", AE_IFREG, "bin/velk", true}});
  auto unpacked = unpack_tar(tar, into);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(contents(into / "bin/velk"), "program");
  EXPECT_EQ(contents(into / "current"), "program");
  EXPECT_EQ(contents(into / "copy"), "program");
  EXPECT_FALSE(fs::exists(into / "stale"));
}

TEST(Unpack, RefusesEntriesLeavingTheFolder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // Most cases fail the checks on names, types and link targets. In the last one the link "d" to
  // "." passes them, and it is the writer that refuses "d/file", since its path runs through a
  // symbolic link.
  const Case cases[] = {
      {"absolute name", {{"/tmp/velk-unpack-escape", AE_IFREG, "x"}}},
      {"dot-dot name", {{"a/../../escape", AE_IFREG, "x"}}},
      {"link out", {{"out", AE_IFLNK, "../.."}}},
      {"absolute link", {{"etc", AE_IFLNK, "/etc"}}},
      {"hard link out", {{"h", AE_IFREG, "../outside", true}}},
      {"device", {{"dev", AE_IFCHR, ""}}},
      {"fifo", {{"pipe", AE_IFIFO, ""}}},
      {"write through a link", {{"d", AE_IFLNK, "."}, {"d/file", AE_IFREG, "x"}}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // The parent "deep" does not exist yet, so `unpack_tar` has to create it too.
    const fs::path tar = dir.path() / "p.tar.gz", into = dir.path() / "deep" / "out";
    write_tar(tar, c.entries);
    auto result = unpack_tar(tar, into);
    EXPECT_FALSE(result) << c.what;
    EXPECT_FALSE(fs::exists(into)) << c.what << ": the folder stays behind";
    EXPECT_FALSE(fs::exists(dir.path() / "escape")) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/velk-unpack-escape"));
}

TEST(Unpack, RefusesWhatIsNoArchive) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "junk") << "this is no tar archive at all";
  EXPECT_FALSE(unpack_tar(dir.path() / "junk", dir.path() / "out"));
  EXPECT_FALSE(unpack_tar(dir.path() / "missing", dir.path() / "out"));
  // The folder is created before the archive is opened, so this checks the cleanup even for the
  // missing file.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
}  // namespace velk::util
