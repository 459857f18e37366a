/*
 * Exercises the store against real files in a temporary directory, with a clock, a writer and a
 * damage report that the fixture controls. Several stores opened over one path stand for a restart
 * or for a second writer. Checks compare what a call returns, what list() holds and what the file
 * contains, because these three must agree after a success and stay put after a failure. Time
 * moves only when a test changes now_, so next runs can be checked to the millisecond.
 */
#include "heartbeats/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "i18n/i18n.hpp"
#include "util/time_text.hpp"
#include "util/time_zone.hpp"

namespace velk::heartbeats {
namespace {
namespace fs = std::filesystem;

// Lets expected times be written as local time with an offset: 12:00 at +01:00 becomes the epoch
// milliseconds of 11:00 UTC.
std::int64_t at(const char* text) {
  auto t = util::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the bytes can be read back as soon as this returns.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sets no id, so saving a draft creates a record; to update one, tests pass on what save()
// returned.
Heartbeat draft(std::string name = "News", Schedule schedule = Schedule::interval(60)) {
  Heartbeat h;
  h.name = std::move(name);
  h.prompt = "Read the news.";
  h.schedule = std::move(schedule);
  return h;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error texts are compared word for word, so the language must be fixed.
    i18n::set_current_language(i18n::Lang::en);
    // The process id separates test programs running at once, the counter separates tests within
    // one. The counter is static because each test gets a fixture object of its own.
    dir_ = fs::temp_directory_path() / fmt::format("velk-hb-store-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    path_ = dir_ / "heartbeats.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call gives an independent store with its own list and known text over the same file,
  // while clock, write switch and collected reports are shared. The lambdas hold the fixture's
  // this pointer, so a store must not outlive its test. new_id stays empty, so ids come from the
  // random default.
  std::unique_ptr<Store> open() {
    StoreOptions o;
    o.now_ms = [this] { return now_.load(); };
    o.zone = util::find_zone("Europe/Berlin");
    o.write = [this](const fs::path& p, std::string_view text) -> std::expected<void, std::string> {
      if (fail_writes_) return std::unexpected(std::string("disk full"));
      write(p, std::string(text));
      return {};
    };
    o.report = [this](const events::DamagedFile& d) { reports_.push_back(d); };
    return std::make_unique<Store>(path_, std::move(o));
  }
  std::vector<events::DamagedFile> reports_;

  static inline int counter_ = 0;
  fs::path dir_, path_;
  // Noon on the day before Berlin's clocks go forward, which the weekly case relies on. Atomic
  // because stores read it from several threads.
  std::atomic<std::int64_t> now_{at("2026-03-28T12:00:00+01:00")};
  bool fail_writes_ = false;
};

TEST_F(StoreTest, CreateSetsBookkeepingWhateverTheEditorSent) {
  auto store = open();
  Heartbeat h = draft();
  h.id = "";
  // Values a new record must not take over; the checks below expect them cleared.
  h.runs = 7;
  h.last_run = 5;
  h.history = {{1, "completed", 0.5, {}}};
  auto saved = store->save(h);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id.size(), 12u);
  EXPECT_EQ(saved->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(saved->runs, 0u);
  EXPECT_FALSE(saved->last_run);
  EXPECT_TRUE(saved->history.empty());
  EXPECT_EQ(saved->created, "2026-03-28T12:00:00+01:00");
  EXPECT_EQ(saved->next_run, now_ + 60 * 60'000);
  // The file holds what memory holds, and a new store reads it back.
  EXPECT_EQ(read(path_), file_text(store->list()));
  EXPECT_EQ(open()->list(), store->list());
}

TEST_F(StoreTest, UpdateRecomputesTheNextRunOnlyWhenTheScheduleOrSwitchChanged) {
  auto store = open();
  auto h = *store->save(draft());
  const auto first = *h.next_run;
  // Five minutes pass so that a next run counted again would be 13:05; the equality after the
  // rename can then hold only if 13:00 was kept.
  now_ += 5 * 60'000;

  h.name = "Renamed";
  h.project = "";  // keeps the stored project
  auto renamed = store->save(h);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Renamed");
  EXPECT_EQ(renamed->next_run, first);

  struct Case {
    const char* what;
    Schedule schedule;
    bool enabled;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"interval changed", Schedule::interval(30), true, now_ + 30 * 60'000},
      {"paused", Schedule::interval(30), false, std::nullopt},
      {"enabled again", Schedule::interval(30), true, now_ + 30 * 60'000},
      // Saturday 12:05 in Berlin: the next Sunday 09:00 lies across the spring change.
      {"weekly", Schedule::weekly({6}, "09:00"), true, at("2026-03-29T09:00:00+02:00")},
  };
  // The cases build on one another: each saves over the same record, so "enabled again" finds it
  // paused by the case before. At 12:05 an interval of 30 gives 12:35. The weekly run is 20 h 55
  // min away on the wall clock but 19 h 55 min in elapsed time.
  for (const auto& c : cases) {
    h.schedule = c.schedule;
    h.enabled = c.enabled;
    auto saved = store->save(h);
    ASSERT_TRUE(saved) << c.what;
    EXPECT_EQ(saved->next_run, c.expected) << c.what;
  }
}

TEST_F(StoreTest, ErrorsChangeNothing) {
  auto store = open();
  auto h = *store->save(draft());
  const std::string before = read(path_);

  // Valid apart from its id, so it passes validation and fails at the lookup.
  Heartbeat unknown = draft();
  unknown.id = "ffffffffffff";
  // The calls run while this array is built, so the file comparison after the loop covers all six
  // failures.
  struct Case {
    const char* what;
    std::string error;
    std::string expected;
  } cases[] = {
      {"save unknown", store->save(unknown).error(), "The heartbeat was not found."},
      {"remove unknown", store->remove("nope").error(), "The heartbeat was not found."},
      {"run_now unknown", store->run_now("nope").error(), "The heartbeat was not found."},
      {"started unknown", store->started("nope").error(), "The heartbeat was not found."},
      {"finished unknown", store->finished("nope", "completed", 1.0).error(), "The heartbeat was not found."},
      {"no name", store->save(draft("   ")).error(), "The heartbeat needs a name."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
  EXPECT_EQ(read(path_), before);

  // A write that fails leaves memory and file as they were.
  fail_writes_ = true;
  // A successful start would change the last run, the count and the next run, so finding the
  // record equal to h shows that the whole change was dropped.
  auto failed = store->started(h.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Heartbeats could not be saved: disk full");
  EXPECT_EQ(store->list().front(), h);
  EXPECT_EQ(read(path_), before);
}

TEST_F(StoreTest, RunBookkeeping) {
  auto store = open();
  auto h = *store->save(draft());
  int changes = 0;
  // Registered after the first save, so creating the record is not counted in the sum at the end.
  store->on_change([&] { ++changes; });

  auto due = store->run_now(h.id);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->next_run, now_ - 1);

  // One second on, the start differs from the moment run_now() was called: the next run must be
  // 13:00:01, an hour after the start.
  now_ += 1000;
  auto started = store->started(h.id);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->last_run, now_.load());
  EXPECT_EQ(started->runs, 1u);
  EXPECT_EQ(started->next_run, now_ + 60 * 60'000);

  // Status and cost are cleaned independently: "stopped" turns into "failed" but keeps its cost of
  // 1.0, and "cancelled" stays while its negative cost becomes 0.
  struct Case {
    const char* status;
    std::optional<double> cost;
    const char* stored_status;
    double stored_cost;
  } cases[] = {
      {"completed", 0.25, "completed", 0.25},
      {"stopped", 1.0, "failed", 1.0},
      {"cancelled", -0.5, "cancelled", 0.0},
      {"failed", std::numeric_limits<double>::infinity(), "failed", 0.0},
      {"failed", std::nan(""), "failed", 0.0},
      {"completed", std::nullopt, "completed", 0.0},
  };
  for (const auto& c : cases) {
    auto done = store->finished(h.id, c.status, c.cost);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->history.back().status, c.stored_status);
    EXPECT_EQ(done->history.back().cost_usd, c.stored_cost);
    // Six endings are recorded for one start; only started() counts runs.
    EXPECT_EQ(done->runs, 1u);
  }
  // A cost at an assumed price keeps its mark in the history, and in the file.
  auto assumed = store->finished(h.id, "completed", 0.0031, true);
  ASSERT_TRUE(assumed);
  EXPECT_EQ(assumed->history.back().cost_assumed, std::optional<bool>(true));
  EXPECT_EQ(open()->list().front().history.back().cost_assumed, std::optional<bool>(true));
  // The flag is passed here too, but a cost of 0 carries no mark.
  EXPECT_EQ(store->finished(h.id, "completed", 0.0, true)->history.back().cost_assumed, std::nullopt);
  EXPECT_EQ(store->finished(h.id, "completed", 0.2)->history.back().cost_assumed, std::nullopt);
  // Twenty kept, the oldest gone.
  for (int i = 0; i < 20; ++i) {
    now_ += 1;
    // Nine entries are in the history before this loop. With 20 more, those nine are pushed out
    // and exactly the loop's costs 0 to 19 remain.
    store->finished(h.id, "completed", double(i));
  }
  auto last = store->list().front();
  ASSERT_EQ(last.history.size(), 20u);
  EXPECT_EQ(last.history.front().cost_usd, 0.0);
  EXPECT_EQ(last.history.back().cost_usd, 19.0);
  // run_now() and started() make 2, then come the 6 cases, the 3 single endings and the 20 of the
  // loop. The stores opened in between only read.
  EXPECT_EQ(changes, 2 + 6 + 3 + 20);
}

TEST_F(StoreTest, RunCountStopsAtItsLimit) {
  auto store = open();
  auto h = *store->save(draft());
  auto list = store->list();
  list.front().runs = 4'294'967'295u;
  // The count goes in through the file because save() ignores the run count a caller sends.
  ASSERT_TRUE(save_all(path_, list));
  store->reload();
  EXPECT_EQ(store->started(h.id)->runs, 4'294'967'295u);
}

TEST_F(StoreTest, DeleteRemovesEveryRecordWithTheIdAndProjectsAreDropped) {
  auto store = open();
  auto a = *store->save(draft("A"));
  Heartbeat b = draft("B");
  b.project = "p2";
  b = *store->save(b);
  // Two records share an id after a synchronisation.
  Heartbeat twin = a;
  twin.name = "A again";
  // save() gives new records unused ids, so a shared id has to be written into the file directly.
  ASSERT_TRUE(save_all(path_, {a, b, twin}));
  store->reload();
  ASSERT_EQ(store->list().size(), 3u);
  ASSERT_TRUE(store->remove(a.id));
  // Both records with the id are gone and B is left; an update would have reached only the first
  // of them.
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_EQ(store->list("p2").size(), 1u);
  EXPECT_TRUE(store->list("p1").empty());
  int changes = 0;
  store->on_change([&] { ++changes; });
  ASSERT_TRUE(store->remove_project("nobody"));
  EXPECT_EQ(changes, 1);  // written and signalled although nothing matched
  ASSERT_TRUE(store->remove_project("p2"));
  EXPECT_TRUE(store->list().empty());
  // Removing the last record leaves a file with an empty array, not a missing file.
  EXPECT_EQ(read(path_), "[]");
}

TEST_F(StoreTest, AnUnreadableFileIsKeptAsACopy) {
  // Three kinds of damage: JSON of the wrong shape, JSON that breaks off, and text that is no JSON
  // at all.
  for (const std::string broken : {"{}", "[{\"name\": 1", "not json"}) {
    write(path_, broken);
    reports_.clear();
    auto store = open();
    EXPECT_TRUE(store->list().empty()) << broken;
    // The window is told where the copy is, and the copy holds the file as it was.
    ASSERT_EQ(reports_.size(), 1u) << broken;
    EXPECT_EQ(reports_[0].store, "heartbeats");
    EXPECT_EQ(reports_[0].file, path_);
    EXPECT_EQ(reports_[0].copy, fs::path(path_.string() + ".damaged"));
    EXPECT_EQ(read(reports_[0].copy), broken);
    // The same damage read again (the next start, a reload) is kept once.
    store->reload();
    auto again = open();
    // The first open, the reload and the second open each report, although they share one copy.
    EXPECT_EQ(reports_.size(), 3u);
    EXPECT_EQ(reports_[2].copy, reports_[0].copy);
    EXPECT_FALSE(fs::exists(path_.string() + ".damaged.1"));
    ASSERT_TRUE(store->save(draft()));
    EXPECT_EQ(read(reports_[0].copy), broken) << "the save leaves the copy";
    // Frees the name, since the next round brings different damage and again expects its copy at
    // ".damaged" without a number.
    fs::remove(reports_[0].copy);
    EXPECT_EQ(open()->list().size(), 1u) << broken;
    fs::remove(path_);
  }
}

// A file damaged behind the store's back is told at the store's next look, once, with its bytes
// kept; the list it runs on stays, and a file another writer replaced with one that reads is left
// to the next change, which builds on it.
TEST_F(StoreTest, ALookTellsAFileDamagedBehindItsBackOnce) {
  auto store = open();
  ASSERT_TRUE(store->save(draft("Mine")));
  reports_.clear();
  store->look();
  EXPECT_TRUE(reports_.empty()) << "its own file, unchanged";

  // Twenty bytes end in the middle of the record, so the text no longer parses.
  const std::string cut = read(path_).substr(0, 20);
  write(path_, cut);
  store->look();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].store, "heartbeats");
  EXPECT_EQ(read(reports_[0].copy), cut);
  EXPECT_EQ(store->list().size(), 1u);
  EXPECT_EQ(read(path_), cut) << "a look writes nothing";
  store->look();
  EXPECT_EQ(reports_.size(), 1u) << "the same damage is told once";

  auto other = open();
  ASSERT_TRUE(other->save(draft("Theirs")));
  // Taken after the other store was opened, because its first read of the damaged file adds a
  // report of its own.
  const auto before = reports_.size();
  store->look();
  EXPECT_EQ(reports_.size(), before);
  EXPECT_EQ(store->list().size(), 1u);
  ASSERT_TRUE(store->save(draft("Later")));
  // The two are "Theirs" and "Later". "Mine" was in memory only, and the change adopted the file's
  // list in its place.
  EXPECT_EQ(open()->list().size(), 2u) << "the change built on the file the other writer left";
}

TEST_F(StoreTest, AChangeBuildsOnAFileAnotherWriterReplaced) {
  auto store = open();
  auto mine = *store->save(draft("Mine"));
  // Another writer (a synchronisation) adds a record behind the store's back.
  auto other = open();
  auto theirs = *other->save(draft("Theirs"));
  // This store's memory holds only "Mine" at this point. The change must read the file first, or
  // writing its own list would drop "Theirs".
  ASSERT_TRUE(store->finished(mine.id, "completed", 0.1));
  auto names = open()->list();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "Mine");
  EXPECT_EQ(names[1].name, "Theirs");
  EXPECT_EQ(names[0].history.size(), 1u);
}

TEST_F(StoreTest, ConcurrentChangesLoseNothing) {
  auto store = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // ASSERT_TRUE returns from the lambda only, so a failure ends this thread's loop while the
      // others go on.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->save(draft(fmt::format("h{}-{}", t, i))));
    });
  for (auto& th : threads) th.join();
  // 4 threads with 10 saves each. Were the lock not held from the copy to the write, two threads
  // could start from the same list and one record would vanish.
  EXPECT_EQ(store->list().size(), 40u);
  EXPECT_EQ(open()->list().size(), 40u);
}

TEST_F(StoreTest, DuePicksTheEarliestEnabledThenListOrder) {
  auto store = open();
  auto a = *store->save(draft("A"));
  auto b = *store->save(draft("B"));
  auto c = *store->save(draft("C"));
  // All three were just saved and are planned for 13:00, so nothing is due at noon.
  EXPECT_FALSE(store->due(now_));
  ASSERT_TRUE(store->run_now(b.id));
  ASSERT_TRUE(store->run_now(c.id));
  EXPECT_EQ(store->due(now_)->id, b.id);  // equal next runs: list order
  // Exactly at the next run counts as due.
  EXPECT_EQ(store->due(now_ - 1)->id, b.id);
  // Both runs are planned for one millisecond before now_, so two milliseconds before it is still
  // too early.
  EXPECT_FALSE(store->due(now_ - 2));
  b.enabled = false;
  ASSERT_TRUE(store->save(b));
  // Pausing cleared the next run and this sets one again, so only the enabled switch keeps b from
  // being picked.
  ASSERT_TRUE(store->run_now(b.id));  // a paused heartbeat is never due
  EXPECT_EQ(store->due(now_)->id, c.id);
  (void)a;
}

}  // namespace
}  // namespace velk::heartbeats
