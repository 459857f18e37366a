/*
 * Runs listing_step over real temporary folders with a small JSON reader of its own, checking that
 * refused entries are dropped and that an empty or missing folder lists nothing.
 */
#include "chats/listing_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace velk::chats {
namespace {

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("velk_helpers_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Files left by a run that ended before the destructor would otherwise be listed too.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ChatListing, OneChatPerAcceptedFile) {
  TempDir dir;
  std::ofstream(dir.path() / "a.json") << R"({"id":"a"})";
  std::ofstream(dir.path() / "b.txt") << "x";
  std::ofstream(dir.path() / "c.json") << "not json";
  chats::ReadChatFile read = [](const fs::directory_entry& e) -> std::optional<nlohmann::json> {
    if (e.path().extension() != ".json") return std::nullopt;
    std::ifstream in(e.path());
    // With exceptions off, broken JSON comes back as a discarded value, so c.json is rejected
    // instead of ending the test with a throw.
    auto v = nlohmann::json::parse(in, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
  };
  auto chats = chats::listing_step(dir.path(), read);
  // b.txt fails on its extension and c.json on its content, which leaves one of three.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["id"], "a");

  TempDir empty_dir;
  fs::create_directories(empty_dir.path() / "empty");
  EXPECT_TRUE(chats::listing_step(empty_dir.path() / "empty", read).empty());
  EXPECT_TRUE(chats::listing_step(empty_dir.path() / "missing", read).empty());
}

}  // namespace
}  // namespace velk::chats
