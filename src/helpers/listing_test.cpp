/*
 * Runs the listing steps on small tables, in-memory pages and real folders on disk. Folder tests
 * work inside a temporary directory named after the running test, and the reader callbacks are
 * small stand-alone versions written here.
 */
#include "helpers/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace velk::helpers {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  // The path depends only on the test's name, so two objects in one test share a folder. Clearing
  // it first removes what an aborted earlier run may have left.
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
  // node is installed but also in the image, python is only in the image, and build is not
  // reported at all, which leaves web and docs in table order.
  EXPECT_EQ(toolsets::user_installed(table, report, {}), (Strings{"web", "docs"}));
  EXPECT_EQ(toolsets::user_installed(table, report, {"docs"}), (Strings{"web"}));
  auto no_image = toolsets::read_toolset_report("INSTALLED node\r\nINSTALLED build\r\n");
  // With no IMAGE lines the image test is skipped. The ids also have to come out without the
  // carriage return of their line ends.
  EXPECT_EQ(toolsets::user_installed(table, no_image, {}), (Strings{"node", "build"}));
}

TEST(ChatListing, OneChatPerAcceptedFile) {
  TempDir dir;
  std::ofstream(dir.path() / "a.json") << R"({"id":"a"})";
  std::ofstream(dir.path() / "b.txt") << "x";
  std::ofstream(dir.path() / "c.json") << "not json";
  chats::ReadChatFile read = [](const fs::directory_entry& e) -> std::optional<nlohmann::json> {
    if (e.path().extension() != ".json") return std::nullopt;
    std::ifstream in(e.path());
    // The last argument turns off exceptions: broken JSON gives a discarded value, which the next
    // line rejects.
    auto v = nlohmann::json::parse(in, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
  };
  auto chats = chats::listing_step(dir.path(), read);
  // b.txt fails on its extension and c.json on parsing, so a.json alone remains.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["id"], "a");

  // Uses the same path as `dir` and therefore wipes the files written above; the first listing
  // must be finished before this line.
  TempDir empty_dir;
  fs::create_directories(empty_dir.path() / "empty");
  EXPECT_TRUE(chats::listing_step(empty_dir.path() / "empty", read).empty());
  EXPECT_TRUE(chats::listing_step(empty_dir.path() / "missing", read).empty());
}

TEST(BackupDirs, RealDirectoriesOnly) {
  TempDir dir;
  fs::create_directories(dir.path() / "2026-12-01");
  fs::create_directories(dir.path() / "2026-12-02");
  std::ofstream(dir.path() / "stray.txt") << "x";
  // The link points to a real directory, so it would appear in the result if links were followed.
  fs::create_directory_symlink(dir.path() / "2026-12-01", dir.path() / "link");
  auto dirs = maintenance::backup_dirs(dir.path());
  // Directory iteration has no defined order, hence the sort before comparing.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<fs::path>{dir.path() / "2026-12-01", dir.path() / "2026-12-02"}));
  EXPECT_TRUE(maintenance::backup_dirs(dir.path() / "missing").empty());
}

TEST(PageEntries, FetchedPagesInOrder) {
  std::vector<std::pair<std::string, std::expected<std::string, std::string>>> pages = {
      {"llama", std::string("8b 70b")},
      {"qwen", std::unexpected(std::string("timeout"))},
      {"phi", std::string("14b")},
  };
  // Splits a page at spaces and puts the family in front, so each result shows which page and
  // family it was read from.
  auto read = [](std::string_view family, std::string_view page) {
    Strings out;
    std::size_t start = 0;
    while (start < page.size()) {
      auto end = page.find(' ', start);
      if (end == std::string_view::npos) end = page.size();
      out.push_back(std::string(family) + ":" + std::string(page.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  };
  // The failed middle page is skipped without disturbing the order of its neighbours.
  EXPECT_EQ(ollama_library::page_entries(pages, read), (Strings{"llama:8b", "llama:70b", "phi:14b"}));
  std::vector<std::pair<std::string, std::expected<std::string, std::string>>> failed = {
      {"a", std::unexpected(std::string("x"))}};
  EXPECT_TRUE(ollama_library::page_entries(failed, read).empty());
}

TEST(FlattenLists, CopiesAllTexts) {
  struct Record {
    Strings paths;
  };
  // The middle record holds an empty list and must add nothing, not an empty text.
  std::vector<Record> records = {{{"a", "b"}}, {{}}, {{"c"}}};
  EXPECT_EQ(code::agent::flatten_lists(records, [](const Record& r) -> const Strings& { return r.paths; }),
            (Strings{"a", "b", "c"}));
}

}  // namespace
}  // namespace velk::helpers
