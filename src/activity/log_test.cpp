#include "activity/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "util/test_tempdir.hpp"

namespace velk::activity {
namespace {
namespace fs = std::filesystem;

using util::testing::read_file;
using util::testing::write_file;

struct LogTest : ::testing::Test {
  util::testing::TempDir tmp;
  std::int64_t clock = 5'000'000'000'000;
  std::uint16_t next_random = 0x03fa;
  Log log{LogOptions{tmp.path() / "activity", [this] { return clock; }, [this] { return next_random++; },
                     [] { return std::string("pc"); }}};
  fs::path dir() const { return tmp.path() / "activity"; }
  void SetUp() override { fs::create_directories(dir()); }
  void entry_file(std::int64_t ts, const std::string& id) {
    Entry e{id, ts, "task", "completed", "t", "", "", 0, "pc"};
    write_file(dir() / (id + ".json"), entry_json(e));
  }
};

TEST_F(LogTest, RecordWritesTheEntryFile) {
  log.record("task", "completed", "  Build it  ", "chat1", "", 0.25);
  std::string id = "5000000000000-pc-03fa";
  EXPECT_EQ(read_file(dir() / (id + ".json")),
            R"({"id":"5000000000000-pc-03fa","ts":5000000000000,"kind":"task","status":"completed","title":"Build it","chat":"chat1","session":"","cost":0.25,"place":"pc"})");
  auto all = log.list_entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "Build it");
  EXPECT_FALSE(fs::exists(dir() / (id + ".json.tmp")));
}

TEST(ActivityTitle, TrimAndCut) {
  std::string s160;
  for (int i = 0; i < 160; ++i) s160 += "ä";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"  x \n", "x"}, {s160, s160}, {s160 + "b", s160 + "…"}, {" " + s160 + " ", s160}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_title(in), out);
}

TEST_F(LogTest, PruneKeepsFiveHundredNewest) {
  for (int i = 0; i < 500; ++i) entry_file(clock - 1000 - i, "e" + std::to_string(i));
  log.record("task", "completed", "new", "", "", 0);
  auto all = log.list_entries();
  EXPECT_EQ(all.size(), 500u);
  EXPECT_FALSE(fs::exists(dir() / "e499.json"));
  EXPECT_TRUE(fs::exists(dir() / "e498.json"));
}

TEST_F(LogTest, PruneDropsOlderThanThirtyDaysButKeepsTheBoundary) {
  entry_file(clock - kMaxAgeMs, "edge");
  entry_file(clock - kMaxAgeMs - 1, "older");
  log.record("task", "completed", "new", "", "", 0);
  EXPECT_TRUE(fs::exists(dir() / "edge.json"));
  EXPECT_FALSE(fs::exists(dir() / "older.json"));
}

TEST_F(LogTest, PruneNeverBuildsPathsFromForeignIds) {
  fs::create_directories(tmp.path() / "outside");
  write_file(tmp.path() / "victim.json", "keep");
  Entry evil{"../victim", 1, "task", "", "t", "", "", 0, "pc"};
  write_file(dir() / "evil.json", entry_json(evil));
  log.record("task", "completed", "new", "", "", 0);
  EXPECT_EQ(read_file(tmp.path() / "victim.json"), "keep");
}

TEST_F(LogTest, ReadingRules) {
  write_file(dir() / "nostatus.json", R"({"title":"a","kind":"k","ts":1,"id":"x1","extra":true})");
  write_file(dir() / "array.json", R"(["x2",2,"k","s","t","c","s",1.5,"cloud"])");
  write_file(dir() / "notitle.json", R"({"id":"x3","ts":3,"kind":"k"})");
  write_file(dir() / "dup.json", R"({"id":"x4","ts":4,"kind":"k","title":"t","title":"u"})");
  write_file(dir() / "upper.JSON", R"({"id":"x5","ts":5,"kind":"k","title":"t"})");
  write_file(dir() / "_seen.json", R"({"id":"x6","ts":6,"kind":"k","title":"t","seen":1})");
  write_file(dir() / "x7.json.tmp", R"({"id":"x7","ts":7,"kind":"k","title":"t"})");
  auto all = log.list_entries();
  std::vector<std::string> ids;
  for (auto& e : all) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"x1", "x2"}));
  for (auto& e : all) {
    if (e.id == "x1") {
      EXPECT_EQ(e.status, "");
    }
    if (e.id == "x2") {
      EXPECT_EQ(e.place, "cloud");
    }
  }
}

TEST_F(LogTest, SinceFiltersSortsAndLimits) {
  for (int i = 1; i <= 150; ++i) entry_file(1000 + i, "n" + std::to_string(i));
  entry_file(1000, "at");
  auto got = log.since(1000);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front().ts, 1150);
  EXPECT_EQ(got.back().ts, 1051);
}

// The entries read once are kept between looks; what arrives, goes or is replaced later shows at
// the next look, also in a folder that had been quiet for long.
TEST_F(LogTest, SinceFollowsTheFolderBetweenLooks) {
  entry_file(clock - 2000, "a");
  entry_file(clock - 1000, "b");
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, dir().c_str(), old, 0), 0);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : log.since(clock - 5000)) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
  log.record("task", "completed", "new", "", "", 0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"5000000000000-pc-03fa", "b", "a"}));
  // A synchronisation replaces a file by rename and removes another.
  Entry moved{"a", clock - 500, "task", "completed", "t", "", "", 0, "pc"};
  write_file(dir() / "a.json.part", entry_json(moved));
  fs::rename(dir() / "a.json.part", dir() / "a.json");
  fs::remove(dir() / "b.json");
  EXPECT_EQ(ids(), (std::vector<std::string>{"5000000000000-pc-03fa", "a"}));
  EXPECT_EQ(log.since(clock - 5000)[1].ts, clock - 500);
}

TEST_F(LogTest, SeenTimeOnlyMovesForward) {
  EXPECT_EQ(log.read_seen(), 0);
  log.write_seen(1000);
  EXPECT_EQ(read_file(dir() / "_seen.json"), R"({"seen":1000})");
  log.write_seen(500);
  EXPECT_EQ(log.read_seen(), 1000);
  log.write_seen(2000);
  EXPECT_EQ(log.read_seen(), 2000);
  const std::pair<std::string, std::int64_t> files[] = {
      {"nonsense", 0}, {R"({"seen":1.5})", 0}, {R"({"seen":-4})", -4}, {R"({"seen":18446744073709551615})", 0},
      {R"({"other":3})", 0}, {"[1]", 0}};
  for (const auto& [text, want] : files) {
    write_file(dir() / "_seen.json", text);
    EXPECT_EQ(log.read_seen(), want) << text;
  }
}

TEST_F(LogTest, WatchedUntilTheLastInput) {
  struct Case {
    std::optional<std::uint64_t> idle;
    std::int64_t seen;
  } cases[] = {{std::nullopt, clock}, {4'000, clock - 4'000}, {600'000, clock - 600'000}, {UINT64_MAX, 0}};
  for (const auto& c : cases) {
    fs::remove(dir() / "_seen.json");
    log.mark_watched(c.idle);
    EXPECT_EQ(log.read_seen(), c.seen) << (c.idle ? *c.idle : 0);
  }
  // Never back: a later, longer absence leaves the mark where it is.
  log.write_seen(clock);
  log.mark_watched(60'000);
  EXPECT_EQ(log.read_seen(), clock);
}

TEST(ActivityPlace, FromEnvironment) {
  const std::pair<const char*, std::string> cases[] = {{"local", "cloud"}, {"Local", "pc"}, {"wsl", "pc"}, {nullptr, "pc"}};
  for (const auto& [value, place] : cases) {
    if (value) {
      ::setenv("VELK_SANDBOX", value, 1);
    } else {
      ::unsetenv("VELK_SANDBOX");
    }
    EXPECT_EQ(sandbox_place(), place) << (value ? value : "unset");
  }
  ::unsetenv("VELK_SANDBOX");
}

}  // namespace
}  // namespace velk::activity
