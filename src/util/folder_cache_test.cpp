#include "util/folder_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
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

}  // namespace
}  // namespace velk::util
