// The window's look at the activity log (the body of activity_since: the seen time, then the
// entries after it) on a log of 100,000 entry files, as a synchronised folder or a long time
// without a new record leaves it (goal: at most 50 ms). BM_ActivitySince looks again and again at
// the folder as it was filled an hour ago; "first_ms" is the first look of a fresh log (the
// program's first after its start, goal: at most 300 ms), "never_ms" that of a program that never
// looked at the folder before. BM_ActivitySinceAfterChange looks right after one more entry
// arrived by rename from another writer, as a synchronisation writes it. BM_ActivitySinceAfterRecord
// runs last: the program's own record, which prunes the folder to the newest 500 ("record_ms"),
// then the look right after it. BM_ActivitySinceAfterArrival: the window's first look after a log
// of 100,000 entries arrived by synchronisation in a running program (goal: at most 300 ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "activity/log.hpp"
#include "util/test_tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100'000;
constexpr std::int64_t kNow = 1'800'000'000'000;

void write_entry(const fs::path& dir, std::int64_t ts, int n, const std::string& suffix = "") {
  activity::Entry e;
  e.ts = ts;
  e.place = "pc";
  e.id = fmt::format("{}-pc-{:04x}", ts, n & 0xFFFF);
  e.kind = "task";
  e.status = "completed";
  e.title = fmt::format("Look up the prices of shop number {} and write them into the table", n);
  e.chat = fmt::format("chat-{}", n % 300);
  const fs::path file = dir / (e.id + ".json");
  std::ofstream(file.string() + suffix, std::ios::binary) << activity::entry_json(e);
}

struct Fixture {
  util::testing::TempDir tmp;
  fs::path dir = tmp.path() / "activity";
  Fixture() {
    fs::create_directories(dir);
    for (int i = 0; i < kEntries; ++i) write_entry(dir, kNow - 60'000LL * i, i);
    std::ofstream(dir / "_seen.json") << fmt::format("{{\"seen\":{}}}", kNow - 3'600'000);
    // Filled an hour ago.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, dir.c_str(), times, 0);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The command's body: the seen time, the cut, the entries after it.
std::size_t look(activity::Log& log, std::int64_t since) {
  const std::int64_t seen = log.read_seen();
  return log.since(std::max(since, seen)).size();
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The log and its first look, once however often the benchmarks run: the program's first look
// after a start ("first_ms"), its earlier run having looked at the folder once ("never_ms", the
// first look of a program that never saw the folder, which reads every file).
double g_never_ms = 0;
activity::Log& log_once(double& first_ms) {
  static double first = 0;
  static activity::Log& log = []() -> activity::Log& {
    {
      activity::Log earlier(activity::LogOptions{fixture().dir, [] { return kNow; }, {}, {}});
      const auto t0 = Clock::now();
      look(earlier, 0);
      g_never_ms = ms_since(t0);
      // The index it keeps beside the folder is written behind its answer.
      const fs::path kept = fixture().dir.parent_path() / "activity.index";
      for (int i = 0; i < 6000 && !fs::exists(kept); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static activity::Log made(activity::LogOptions{fixture().dir, [] { return kNow; }, {}, {}});
    const auto t0 = Clock::now();
    look(made, 0);
    first = ms_since(t0);
    return made;
  }();
  first_ms = first;
  return log;
}

void BM_ActivitySince(benchmark::State& state) {
  double first_ms = 0;
  activity::Log& log = log_once(first_ms);
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = look(log, 0));
  state.counters["first_ms"] = first_ms;
  state.counters["never_ms"] = g_never_ms;
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_ActivitySince)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ActivitySinceAfterChange(benchmark::State& state) {
  double first_ms = 0;
  activity::Log& log = log_once(first_ms);
  const fs::path& dir = fixture().dir;
  static int extra = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t ts = kNow - 1000 - extra;
    write_entry(dir, ts, kEntries + extra, ".part");
    const std::string name = fmt::format("{}-pc-{:04x}.json", ts, (kEntries + extra) & 0xFFFF);
    fs::rename(dir / (name + ".part"), dir / name);
    ++extra;
    state.ResumeTiming();
    benchmark::DoNotOptimize(n = look(log, 0));
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_ActivitySinceAfterChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ActivitySinceAfterRecord(benchmark::State& state) {
  double first_ms = 0;
  activity::Log& log = log_once(first_ms);
  std::size_t n = 0;
  double record_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto t0 = Clock::now();
    log.record("task", "completed", "One more", "", "", 0);
    record_ms = ms_since(t0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(n = look(log, 0));
  }
  state.counters["record_ms"] = record_ms;
  state.counters["entries"] = static_cast<double>(n);
}
// A log of 100,000 entries arriving by synchronisation in a program that looked at the folder
// while it was empty: the sync that placed it has the log read (prepare, as the program's sync
// run does behind its answer, "prepare_ms"); then the window's first look after the arrival
// (the timed look, goal: at most 300 ms) and the first look of the program's next start
// ("next_start_ms", from the index kept beside the folder).
void BM_ActivitySinceAfterArrival(benchmark::State& state) {
  util::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "arrived";
  fs::create_directories(dir);
  activity::Log running(activity::LogOptions{dir, [] { return kNow; }, {}, {}});
  look(running, 0);
  for (int i = 0; i < kEntries; ++i) {
    write_entry(dir, kNow - 60'000LL * i, i, ".part");
    const std::string name = fmt::format("{}-pc-{:04x}.json", kNow - 60'000LL * i, i & 0xFFFF);
    fs::rename(dir / (name + ".part"), dir / name);
  }
  auto t0 = Clock::now();
  running.prepare();
  const double prepare_ms = ms_since(t0);
  const fs::path kept = tmp.path() / "arrived.index";
  for (int i = 0; i < 6000 && !fs::exists(kept); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = look(running, 0));
  activity::Log next(activity::LogOptions{dir, [] { return kNow; }, {}, {}});
  t0 = Clock::now();
  look(next, 0);
  state.counters["next_start_ms"] = ms_since(t0);
  state.counters["prepare_ms"] = prepare_ms;
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_ActivitySinceAfterArrival)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_ActivitySinceAfterRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
