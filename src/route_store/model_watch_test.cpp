/*
 * Tests the watch file through real files in a temporary folder, one folder for each test. Since
 * the module caches no state, a test can write the file directly and the next call sees it.
 * Covered are the view, damaged files, the limit of forty upgrades and concurrent writers.
 */
#include "route_store/model_watch.hpp"

#include "util/test_tempdir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace velk::model_watch {
namespace {

namespace fs = std::filesystem;

class ModelWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { set_file_path(dir.path() / "model_watch.json"); }
  void TearDown() override { set_file_path(std::nullopt); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  void write(const std::string& text) { std::ofstream(file_path(), std::ios::binary) << text; }
  util::testing::TempDir dir;
};

TEST_F(ModelWatchTest, NoFileGivesTheEmptyView) {
  // Compares the dumped text, so the order of the keys is checked too.
  EXPECT_EQ(state().dump(), R"({"last_check":"","known":{},"found":[],"upgrades":[],"next_check":""})");
  EXPECT_TRUE(known_ids("openrouter").empty());
}

TEST_F(ModelWatchTest, ViewHidesTheListsAndAddsTheNextCheck) {
  write(R"({"last_check":"2025-01-01T10:00:00+01:00","known":{"openrouter":["a","b"]},
            "found":[{"provider":"openrouter","id":"b","found_at":"2025-01-01T09:00:00+00:00"}]})");
  auto view = state();
  EXPECT_EQ(view["known"], nlohmann::ordered_json::object());
  EXPECT_EQ(view["next_check"], "2025-01-08T10:00:00+01:00");
  EXPECT_EQ(view["found"][0]["id"], "b");
  EXPECT_EQ(known_ids("openrouter"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(next_check("not a time"), "");
}

TEST_F(ModelWatchTest, ADamagedFileIsSetAsideNotOverwritten) {
  // The repeated key makes this file invalid although each value is well formed.
  write(R"({"found":[],"found":[]})");
  EXPECT_TRUE(load().found.empty());
  // load has already moved the damaged file, so this finds none, starts from an empty state and
  // writes a new file. That is why just one set-aside copy is expected below.
  record_upgrades({{"free", "a", "b", "2025-01-01T00:00:00+00:00"}});
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("model_watch.json.damaged-")) {
      ++aside;
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, R"({"found":[],"found":[]})");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(load().upgrades.size(), 1u);
}

TEST_F(ModelWatchTest, NewIdsAndUpgradesKeepForty) {
  std::vector<std::string> known = {"a", "b"};
  EXPECT_EQ(new_ids(&known, {"c", "a", "d"}), (std::vector<std::string>{"c", "d"}));
  std::vector<std::string> empty;
  EXPECT_TRUE(new_ids(&empty, {"c"}).empty());
  EXPECT_TRUE(new_ids(nullptr, {"c"}).empty());
  // Each call puts one upgrade in front, so after 45 calls "m44" leads and "m0" to "m4" have
  // dropped out.
  for (int i = 0; i < 45; ++i) record_upgrades({{"paid", "m" + std::to_string(i), "n", "t"}});
  auto s = load();
  ASSERT_EQ(s.upgrades.size(), 40u);
  EXPECT_EQ(s.upgrades.front().from, "m44");
  record_upgrades({});
  EXPECT_EQ(load().upgrades.size(), 40u);
}

TEST_F(ModelWatchTest, WritersDoNotLoseEachOthersChanges) {
  std::vector<std::thread> threads;
  // Each thread adds its own key. If loading and saving were not under one lock, a writer could
  // save a state that lacks another's key, and fewer than 8 would remain.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { update([i](WatchState& s) { s.known["list" + std::to_string(i)] = {"x"}; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load().known.size(), 8u);
}

}  // namespace
}  // namespace velk::model_watch
