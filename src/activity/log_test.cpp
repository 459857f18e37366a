#include "activity/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "util/folder_cache.hpp"
#include "util/process.hpp"
#include "util/tasks.hpp"
#include "util/test_tempdir.hpp"

namespace velk::activity {
namespace {
namespace fs = std::filesystem;

using util::testing::read_file;
using util::testing::write_file;

// Moves the folder's modification time an hour back: it has been quiet since.
void age(const fs::path& folder) {
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
}

struct LogTest : ::testing::Test {
  util::testing::TempDir tmp;
  std::int64_t clock = 5'000'000'000'000;
  std::uint16_t next_random = 0x03fa;
  Log log{LogOptions{tmp.path() / "activity", [this] { return clock; }, [this] { return next_random++; },
                     [] { return std::string("pc"); }}};
  fs::path dir() const { return tmp.path() / "activity"; }
  void SetUp() override { fs::create_directories(dir()); }
  void entry_file(std::int64_t ts, const std::string& id) {
    Entry e{id, ts, "task", "completed", "t", "", "", 0, "pc", {}};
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

// A cost counted at an assumed price says so in its entry; an entry without the mark, as every
// entry written before it existed, still reads, as a cost at the model's own price.
TEST_F(LogTest, AnAssumedPriceIsKeptWithTheCost) {
  log.record("task", "completed", "Guess", "chat1", "", 0.0021, true);
  log.record("task", "completed", "Known", "chat2", "", 0.5, false);
  log.record("task", "failed", "Free", "chat3", "", 0, true);
  EXPECT_EQ(read_file(dir() / "5000000000000-pc-03fa.json"),
            R"({"id":"5000000000000-pc-03fa","ts":5000000000000,"kind":"task","status":"completed","title":"Guess","chat":"chat1","session":"","cost":0.0021,"place":"pc","cost_assumed":true})");
  std::map<std::string, std::optional<bool>> marks;
  for (const Entry& e : log.list_entries()) marks[e.title] = e.cost_assumed;
  EXPECT_EQ(marks.at("Guess"), std::optional<bool>(true));
  EXPECT_EQ(marks.at("Known"), std::nullopt);
  EXPECT_EQ(marks.at("Free"), std::nullopt);  // nothing was counted, so nothing was assumed

  auto old = parse_entry(R"({"id":"1-pc-0001","ts":1,"kind":"task","status":"completed","title":"t","cost":0.3,"place":"pc"})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->cost_assumed, std::nullopt);
  EXPECT_EQ(old->cost, 0.3);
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

// The program's quit asks every task to stop: a record made in a task whose stop has fired writes
// its entry and leaves the prune to the next record, the log whole and readable meanwhile.
TEST_F(LogTest, APruneInATaskGivesWayToItsStop) {
  for (int i = 0; i < 600; ++i) entry_file(clock - 1000 - i, "e" + std::to_string(i));
  std::promise<void> recorded;
  util::spawn_task("record at the quit", [&](std::stop_token stop) {
    util::request_stop_all();
    EXPECT_TRUE(stop.stop_requested());
    log.record("task", "completed", "at the quit", "", "", 0);
    recorded.set_value();
  });
  recorded.get_future().wait();
  ASSERT_TRUE(util::wait_all(std::chrono::seconds(60)));
  EXPECT_EQ(log.list_entries().size(), 601u) << "nothing pruned, nothing lost";
  auto newest = log.since(0);
  ASSERT_EQ(newest.size(), kSinceLimit);
  EXPECT_EQ(newest.front().title, "at the quit");
  EXPECT_TRUE(fs::exists(dir() / "e599.json"));
  // Outside every task the next record prunes what is left.
  log.record("task", "completed", "later", "", "", 0);
  EXPECT_EQ(log.list_entries().size(), kMaxEntries);
  EXPECT_FALSE(fs::exists(dir() / "e599.json"));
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
  Entry evil{"../victim", 1, "task", "", "t", "", "", 0, "pc", {}};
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
  age(dir());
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
  Entry moved{"a", clock - 500, "task", "completed", "t", "", "", 0, "pc", {}};
  write_file(dir() / "a.json.part", entry_json(moved));
  fs::rename(dir() / "a.json.part", dir() / "a.json");
  fs::remove(dir() / "b.json");
  EXPECT_EQ(ids(), (std::vector<std::string>{"5000000000000-pc-03fa", "a"}));
  EXPECT_EQ(log.since(clock - 5000)[1].ts, clock - 500);
}

// Another process (a synchronisation, a second copy of the program) changes the folder between
// two looks: the second look shows it, whether the file came by rename or was written in place.
TEST_F(LogTest, SinceSeesWhatAnotherProcessWrote) {
  struct Case {
    const char* how;
    const char* script;  // $1: the entry's text, $2: the file
    std::string id;
  };
  const Case cases[] = {
      {"new by rename", R"(printf '%s' "$1" > "$2.part" && mv "$2.part" "$2")", "c1"},
      {"new in place", R"(printf '%s' "$1" > "$2")", "c2"},
      {"rewritten in place", R"(printf '%s' "$1" > "$2")", "old"},
  };
  entry_file(clock - 9000, "old");
  age(dir());
  ASSERT_EQ(log.since(0).size(), 1u);
  std::int64_t ts = clock - 5000;
  for (const Case& c : cases) {
    Entry e{c.id, ++ts, "task", "completed", c.how, "", "", 0, "pc", {}};
    util::Command writer;
    writer.program = "/bin/sh";
    writer.args = {"-c", c.script, "sh", entry_json(e), (dir() / (c.id + ".json")).string()};
    auto run = util::run_with_timeout(writer, std::nullopt, std::chrono::seconds(60));
    ASSERT_TRUE(run && run->code == 0) << c.how;
    auto got = log.since(0);
    ASSERT_FALSE(got.empty()) << c.how;
    EXPECT_EQ(entry_json(got.front()), entry_json(e)) << c.how;
  }
  EXPECT_EQ(log.since(0).size(), 3u);
}

// A watch that drops what the system reported once and says it lost track, as after the kernel's
// queue overflowed.
struct LosingWatch : util::FolderWatch {
  bool* lose;
  LosingWatch(const fs::path& folder, bool* lose_flag) : util::FolderWatch(folder), lose(lose_flag) {}
  util::FolderChanges take() override {
    util::FolderChanges changes = util::FolderWatch::take();
    if (!*lose) return changes;
    *lose = false;
    return util::FolderChanges{.lost = true, .names = {}};
  }
};

// When the reports cannot be trusted (lost track, or the system gave no watch at all), the folder
// is listed instead.
TEST_F(LogTest, SinceListsTheFolderWhenTheWatchLostTrack) {
  bool lose = false;
  int watches = 0;
  const std::pair<const char*, std::function<std::unique_ptr<util::FolderWatch>(const fs::path&)>> cases[] = {
      {"lost track", [&](const fs::path& folder) { ++watches; return std::make_unique<LosingWatch>(folder, &lose); }},
      {"no watch", [&](const fs::path&) { ++watches; return std::make_unique<util::FolderWatch>(tmp.path() / "none"); }},
  };
  for (const auto& [what, watch] : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    Log watched{LogOptions{dir(), [this] { return clock; }, {}, {}, watch}};
    entry_file(clock - 3000, "a");
    EXPECT_EQ(watched.since(0).size(), 1u) << what;
    lose = true;
    entry_file(clock - 2000, "b");
    fs::remove(dir() / "a.json");
    auto got = watched.since(0);
    ASSERT_EQ(got.size(), 1u) << what;
    EXPECT_EQ(got[0].id, "b") << what;
    EXPECT_GE(watches, 2) << what << ": watched again";
    watches = 0;
  }
}

// Entries with equal times come in the order a listing of the folder gives them, also when some
// of them arrived after the first look.
TEST_F(LogTest, SinceKeepsTheListingOrderOfEqualTimes) {
  for (int i = 0; i < 10; ++i) entry_file(clock - 1000, "early" + std::to_string(i));
  ASSERT_EQ(log.since(0).size(), 10u);
  // Made in reverse: their names alone do not give the listing's order.
  for (int i = 9; i >= 0; --i) entry_file(clock - 1000, "late" + std::to_string(i));
  std::vector<std::string> listed;
  for (const auto& file : fs::directory_iterator(dir())) listed.push_back(file.path().stem().string());
  std::vector<std::string> got;
  for (const auto& e : log.since(0)) got.push_back(e.id);
  EXPECT_EQ(got, listed);
}

// Pruning counts what arrived from elsewhere between two records, and forgets what it removed.
TEST_F(LogTest, PruneCountsEntriesThatArrivedBetweenRecords) {
  for (int i = 0; i < 498; ++i) entry_file(clock - 10'000 - i, "e" + std::to_string(i));
  log.record("task", "completed", "first", "", "", 0);
  ASSERT_EQ(log.list_entries().size(), 499u);
  entry_file(clock - 5000, "synced1");
  entry_file(clock - 4000, "synced2");
  ++clock;
  log.record("task", "completed", "second", "", "", 0);
  EXPECT_FALSE(fs::exists(dir() / "e497.json"));
  EXPECT_FALSE(fs::exists(dir() / "e496.json"));
  EXPECT_TRUE(fs::exists(dir() / "e495.json"));
  ++clock;
  log.record("task", "completed", "third", "", "", 0);
  EXPECT_FALSE(fs::exists(dir() / "e495.json"));
  EXPECT_TRUE(fs::exists(dir() / "e494.json"));
  EXPECT_EQ(log.list_entries().size(), 500u);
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

// A large folder's first look in a program after another's: the index the earlier one kept
// beside the folder spares the reading of every file, and the answers are those of a look that
// reads them all, whatever changed in between.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct KeptIndexTest : LogTest {
  static constexpr int kFiles = 2'500;
  fs::path kept() const { return tmp.path() / "activity.index"; }
  void fill() {
    for (int i = 0; i < kFiles; ++i) entry_file(clock - 100'000 - i, fmt::format("{}-pc-{:04x}", clock - 100'000 - i, i));
  }
  // The first program's look, and the index it writes behind it.
  void first_program() {
    Log earlier{LogOptions{dir(), [this] { return clock; }, {}, {}}};
    ASSERT_EQ(earlier.since(0).size(), kSinceLimit);
    ASSERT_TRUE(eventually([&] { return fs::exists(kept()); }));
  }
  static std::vector<std::string> ids(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id + "@" + std::to_string(e.ts) + ":" + e.title);
    return out;
  }
  // What a look that reads every file answers: a log on a copy of the folder with no index beside it.
  std::vector<std::string> truth(std::int64_t t) {
    const fs::path copy = tmp.path() / "copy" / "activity";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy(dir(), copy);
    Log reader{LogOptions{copy, [this] { return clock; }, {}, {}}};
    return ids(reader.since(t));
  }
};

TEST_F(KeptIndexTest, ALaterProgramAnswersAsIfItHadReadEveryFile) {
  fill();
  ASSERT_NO_FATAL_FAILURE(first_program());
  // Between the two programs: a new entry, one replaced by rename with a newer time, one removed,
  // one that is no entry any more, and a foreign file whose id is not its name.
  const std::string replaced = fmt::format("{}-pc-{:04x}", clock - 100'003, 3);
  Entry newer{replaced, clock - 50, "task", "completed", "replaced", "", "", 0, "pc", {}};
  write_file(dir() / (replaced + ".json.part"), entry_json(newer));
  fs::rename(dir() / (replaced + ".json.part"), dir() / (replaced + ".json"));
  fs::remove(dir() / fmt::format("{}-pc-{:04x}.json", clock - 100'000, 0));
  const std::string broken = fmt::format("{}-pc-{:04x}.json", clock - 100'001, 1);
  fs::remove(dir() / broken);
  write_file(dir() / broken, "not json");
  entry_file(clock - 10, "later");
  entry_file(clock - 20, "other-name");
  Log later{LogOptions{dir(), [this] { return clock; }, {}, {}}};
  EXPECT_EQ(ids(later.since(0)), truth(0));
  EXPECT_EQ(ids(later.since(clock - 100'050)), truth(clock - 100'050));
  EXPECT_EQ(later.since(0).front().id, "later");
  EXPECT_EQ(later.since(0)[2].title, "replaced");
}

// A log that arrives while the program watches the folder (a synchronisation placing thousands of
// entries by rename) is read when it lands: the look after it answers as a full reading would, and
// the index kept beside the folder serves the next program's first look.
TEST_F(KeptIndexTest, ALogThatArrivesIsReadAndKeptWhenItLands) {
  Log running{LogOptions{dir(), [this] { return clock; }, {}, {}}};
  ASSERT_TRUE(running.since(0).empty());
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = fmt::format("{}-pc-{:04x}", clock - 100'000 - i, i);
    Entry e{id, clock - 100'000 - i, "task", "completed", "arrived", "", "", 0, "pc", {}};
    write_file(dir() / (id + ".json.part"), entry_json(e));
    fs::rename(dir() / (id + ".json.part"), dir() / (id + ".json"));
  }
  running.prepare();
  ASSERT_TRUE(eventually([&] { return fs::exists(kept()); }));
  const auto all = truth(0);
  ASSERT_EQ(all.size(), kSinceLimit);
  EXPECT_EQ(ids(running.since(0)), all);
  Log next{LogOptions{dir(), [this] { return clock; }, {}, {}}};
  EXPECT_EQ(ids(next.since(0)), all);
}

// A damaged or foreign index is not used; one that no longer matches a file's content is
// corrected where it answers; removing is never decided on it.
TEST_F(KeptIndexTest, WhatTheIndexSaysIsCheckedBeforeItCounts) {
  fill();
  ASSERT_NO_FATAL_FAILURE(first_program());
  std::string bytes = read_file(kept());
  // An entry of the answer rewritten in place (the same inode): read again, it counts as it is.
  const std::string newest = fmt::format("{}-pc-{:04x}.json", clock - 100'000, 0);
  Entry changed{fmt::format("{}-pc-{:04x}", clock - 100'000, 0), clock - 100'000, "task", "failed", "rewritten", "", "", 0,
                "pc", {}};
  { std::ofstream(dir() / newest, std::ios::binary | std::ios::trunc) << entry_json(changed); }
  {
    Log later{LogOptions{dir(), [this] { return clock; }, {}, {}}};
    EXPECT_EQ(ids(later.since(0)), truth(0));
    EXPECT_EQ(later.since(0).front().title, "rewritten");
  }
  // A flipped byte: the whole index is set aside (and written anew).
  bytes[bytes.size() / 2] ^= 0x5a;
  write_file(kept(), bytes);
  {
    Log later{LogOptions{dir(), [this] { return clock; }, {}, {}}};
    EXPECT_EQ(ids(later.since(0)), truth(0));
    ASSERT_TRUE(eventually([&] { return read_file(kept()) != bytes; }));
  }
  // Another folder's index (moved along with a copy of the folder) is not this one's.
  const fs::path moved = tmp.path() / "moved" / "activity";
  fs::create_directories(moved.parent_path());
  fs::copy(dir(), moved);
  fs::copy_file(kept(), moved.parent_path() / "activity.index");
  const std::string oldest = fmt::format("{}-pc-{:04x}.json", clock - 100'000 - (kFiles - 1), kFiles - 1);
  Entry moved_entry{"moved", clock - 1, "task", "completed", "moved", "", "", 0, "pc", {}};
  { std::ofstream(moved / oldest, std::ios::binary | std::ios::trunc) << entry_json(moved_entry); }
  {
    Log other{LogOptions{moved, [this] { return clock; }, {}, {}}};
    EXPECT_EQ(other.since(0).front().title, "moved");
  }
  // The oldest entry rewritten in place with a new time: the index still says old, the pruning
  // reads the file and keeps it.
  { std::ofstream(dir() / oldest, std::ios::binary | std::ios::trunc) << entry_json(moved_entry); }
  Log later{LogOptions{dir(), [this] { return clock; }, [] { return std::uint16_t{7}; }, [] { return std::string("pc"); }}};
  later.record("task", "completed", "new", "", "", 0);
  EXPECT_TRUE(fs::exists(dir() / oldest));
  EXPECT_EQ(later.list_entries().size(), kMaxEntries);
}

// A folder cut down to its 500 newest has no index beside it any more.
TEST_F(KeptIndexTest, ASmallFolderKeepsNone) {
  fill();
  ASSERT_NO_FATAL_FAILURE(first_program());
  log.record("task", "completed", "prunes", "", "", 0);
  ASSERT_EQ(log.list_entries().size(), kMaxEntries);
  Log later{LogOptions{dir(), [this] { return clock; }, {}, {}}};
  EXPECT_EQ(later.since(0).size(), kSinceLimit);
  EXPECT_FALSE(fs::exists(kept()));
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
