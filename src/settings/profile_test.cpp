#include "settings/profile.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "i18n/system_error.hpp"
#include "util/test_failing_writes.hpp"
#include "util/test_tempdir.hpp"

namespace velk::profile {
namespace {

namespace fs = std::filesystem;

TEST(Profile, SaveAndRead) {
  util::testing::TempDir tmp;
  const fs::path path = profile_path(tmp.path());
  EXPECT_EQ(path, tmp.path() / "profile" / "about-me.md");
  EXPECT_EQ(read_profile(path), "");  // nothing saved yet
  for (const auto& [text, stored] : std::vector<std::pair<std::string, std::string>>{
           {"  I like tea.\n\n", "I like tea.\n"},
           {"", "\n"},
           {"Zeile 1\nZeile 2", "Zeile 1\nZeile 2\n"},
       }) {
    ASSERT_TRUE(save_profile(path, text));
    EXPECT_EQ(read_profile(path), stored);
  }
  std::ofstream(path, std::ios::binary) << "\xff\xfe";
  EXPECT_EQ(read_profile(path), "");  // not UTF-8
}

TEST(Profile, SaveFailureKeepsTheOldNote) {
  util::testing::TempDir tmp;
  const fs::path path = profile_path(tmp.path());
  ASSERT_TRUE(save_profile(path, "old"));
  auto r = [&] {
    util::testing::FailingWrites full_disk;
    return save_profile(path, "new");
  }();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_profile(path), "old\n");
  // A folder that cannot be made: a file where the folder should be.
  std::ofstream(tmp.path() / "blocked", std::ios::binary) << "x";
  auto blocked = save_profile(tmp.path() / "blocked" / "about-me.md", "x");
  ASSERT_FALSE(blocked);
  // Said in the user's words, not the C library's.
  EXPECT_EQ(blocked.error(), i18n::system_error(ENOTDIR));
}

}  // namespace
}  // namespace velk::profile
