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

// Moves the folder's modification time an hour back: it has been quiet since.
void age(const fs::path& folder) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

struct FolderCacheTest : ::testing::Test {
  util::testing::TempDir tmp;
  int reads = 0;
  // Files hold a number; anything else is no entry.
  FolderCache<int> make(bool check_files = false) {
    return FolderCache<int>([](std::string_view name) { return name.ends_with(".n"); },
                            [this](const fs::path& file) -> std::optional<int> {
                              ++reads;
                              std::ifstream in(file);
                              int v = 0;
                              if (!(in >> v)) return std::nullopt;
                              return v;
                            },
                            check_files);
  }
  static std::vector<int> values(const FolderCache<int>::Listing& l) {
    std::vector<int> out;
    for (const auto& item : *l.items) out.push_back(*item);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FolderCacheTest, ReadsEachFileOnceUntilItChanges) {
  const fs::path f = tmp.path();
  put(f / "a.n", "1");
  put(f / "b.n", "2");
  put(f / "junk.n", "x");
  put(f / "notes.txt", "9");
  fs::create_directory(f / "sub.n");
  auto cache = make();
  auto first = cache.list(f);
  EXPECT_EQ(values(first), (std::vector<int>{1, 2}));
  EXPECT_EQ(reads, 3);
  auto again = cache.list(f);
  EXPECT_EQ(again.generation, first.generation);
  EXPECT_EQ(reads, 3) << "nothing changed: nothing read";

  replace(f / "a.n", "5");
  fs::remove(f / "b.n");
  put(f / "c.n", "7");
  auto changed = cache.list(f);
  EXPECT_EQ(values(changed), (std::vector<int>{5, 7}));
  EXPECT_GT(changed.generation, first.generation);
  EXPECT_EQ(reads, 5) << "only the new and the replaced file";
  replace(f / "junk.n", "3");
  EXPECT_EQ(values(cache.list(f)), (std::vector<int>{3, 5, 7}));
}

TEST_F(FolderCacheTest, AQuietFolderStillShowsWhatComesLater) {
  const fs::path f = tmp.path();
  put(f / "a.n", "1");
  age(f);
  auto cache = make();
  EXPECT_EQ(values(cache.list(f)), (std::vector<int>{1}));
  EXPECT_EQ(values(cache.list(f)), (std::vector<int>{1}));
  replace(f / "b.n", "2");
  EXPECT_EQ(values(cache.list(f)), (std::vector<int>{1, 2}));
  fs::remove(f / "a.n");
  EXPECT_EQ(values(cache.list(f)), (std::vector<int>{2}));
}

TEST_F(FolderCacheTest, FilesWrittenInPlaceCountWhenAsked) {
  const fs::path f = tmp.path();
  put(f / "a.n", "1");
  auto cache = make(true);
  EXPECT_EQ(values(cache.list(f)), (std::vector<int>{1}));
  put(f / "a.n", "12");  // the same file, another size
  EXPECT_EQ(values(cache.list(f)), (std::vector<int>{12}));
}

TEST_F(FolderCacheTest, AMissingFolderListsNothing) {
  auto cache = make();
  put(tmp.path() / "a.n", "1");
  EXPECT_EQ(values(cache.list(tmp.path())), (std::vector<int>{1}));
  EXPECT_TRUE(cache.list(tmp.path() / "gone").items->empty());
}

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

}  // namespace
}  // namespace velk::util
