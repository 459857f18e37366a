#include "util/folder_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "util/test_tempdir.hpp"

namespace velk::util {
namespace {
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Written beside and renamed into place, as the stores write.
void replace(const fs::path& p, const std::string& text) {
  put(p.string() + ".new", text);
  fs::rename(p.string() + ".new", p);
}

struct FolderCacheTest : ::testing::Test {
  util::testing::TempDir tmp;
};

// The watch names what changed since the last look, each name once, and says when a file was
// written in place; once the folder itself is gone it has lost track.
TEST_F(FolderCacheTest, TheWatchReportsChangedNames) {
  const fs::path f = tmp.path() / "watched";
  fs::create_directory(f);
  put(f / "kept.n", "1");
  put(f / "gone.n", "2");
  FolderWatch watch(f);
  ASSERT_TRUE(watch.watching());
  EXPECT_TRUE(watch.take().names.empty());
  replace(f / "new.n", "3");
  put(f / "kept.n", "4");
  put(f / "kept.n", "5");
  fs::remove(f / "gone.n");
  std::map<std::string, bool> got;
  auto changes = watch.take();
  for (const auto& n : changes.names) got.emplace(n.name, n.written);
  EXPECT_FALSE(changes.lost);
  EXPECT_EQ(changes.names.size(), got.size()) << "each name once";
  EXPECT_EQ(got, (std::map<std::string, bool>{{"new.n", false}, {"new.n.new", true}, {"kept.n", true}, {"gone.n", false}}));
  fs::remove_all(f);
  EXPECT_TRUE(watch.take().lost);
  EXPECT_FALSE(FolderWatch(tmp.path() / "missing").watching());
}

// A local disk's or memory's folder reports every change to its watch; a folder that cannot be
// looked at and a kernel's own file system (which no watch hears) do not count as such.
TEST_F(FolderCacheTest, OnlyLocalFileSystemsCountAsWatchedSoundly) {
  EXPECT_TRUE(watch_sees_every_change(tmp.path()));
  EXPECT_TRUE(watch_sees_every_change("/dev/shm"));
  EXPECT_FALSE(watch_sees_every_change(tmp.path() / "missing"));
  EXPECT_FALSE(watch_sees_every_change("/proc"));
  EXPECT_FALSE(watch_sees_every_change("/sys"));
}

}  // namespace
}  // namespace velk::util
