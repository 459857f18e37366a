// The window's chat list (list_chats: every chat, newest first) over a folder of 5,000 chats of
// a few turns each, as a synchronised or copied data folder brings them. BM_ChatList lists again
// and again; "first_ms" is the first listing of a fresh store (the program's first after its
// start) and "first_chats" how many chats it listed. BM_ChatListAfterChange lists right after one
// chat was written behind the store's back (by rename, as a synchronisation writes it).
// BM_ChatStartReading/<0|1> is a new store's reading at the program's start (read_ahead) over the
// same folder, without (0) and with (1) the index the earlier store kept beside it.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chats/list_index.hpp"
#include "chats/store.hpp"
#include "util/test_tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kChats = 5000;

json chat(int n, std::int64_t updated) {
  json turns = json::array();
  for (int t = 0; t < 4; ++t)
    turns.push_back({{"id", fmt::format("t{}-{}", n, t)},
                     {"prompt", fmt::format("Question {} of chat {}: what do the prices of the shops look like?", t, n)},
                     {"answer", std::string(300, 'a' + static_cast<char>(t))}});
  return {{"id", fmt::format("chat-{}", n)}, {"title", fmt::format("Prices {}", n)}, {"project", "default"},
          {"updated", updated}, {"turns", turns}};
}

struct Fixture {
  util::testing::TempDir tmp;
  fs::path dir = tmp.path() / "chats";
  Fixture() {
    fs::create_directories(dir);
    for (int i = 0; i < kChats; ++i) std::ofstream(dir / fmt::format("chat-{}.json", i)) << chat(i, 1000 + i).dump();
  }
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The store and its first listing, once however often the benchmarks run.
chats::ChatStore& store_once(double& first_ms, std::size_t& first_count) {
  static Fixture f;
  static double ms = 0;
  static std::size_t count = 0;
  static chats::ChatStore& store = []() -> chats::ChatStore& {
    const auto t0 = Clock::now();
    static chats::ChatStore made(f.dir);
    // The window's first listing: every file read and checked.
    count = made.list_json().size() > 2 ? static_cast<std::size_t>(kChats) : 0;
    ms = ms_since(t0);
    return made;
  }();
  first_ms = ms;
  first_count = count;
  return store;
}

void BM_ChatList(benchmark::State& state) {
  double first_ms = 0;
  std::size_t first_count = 0;
  chats::ChatStore& store = store_once(first_ms, first_count);
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = store.list().size());
  state.counters["first_ms"] = first_ms;
  state.counters["first_chats"] = static_cast<double>(first_count);
  state.counters["chats"] = static_cast<double>(n);
}
BENCHMARK(BM_ChatList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same list as the window's text (list_chats), the files' bytes joined.
void BM_ChatListText(benchmark::State& state) {
  double first_ms = 0;
  std::size_t first_count = 0;
  chats::ChatStore& store = store_once(first_ms, first_count);
  std::size_t bytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bytes = store.list_json().size());
  state.counters["mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["first_ms"] = first_ms;
}
BENCHMARK(BM_ChatListText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ChatListAfterChange(benchmark::State& state) {
  double first_ms = 0;
  std::size_t first_count = 0;
  chats::ChatStore& store = store_once(first_ms, first_count);
  static int round = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = store.folder() / "chat-0.json";
    std::ofstream(file.string() + ".part") << chat(0, 100'000 + round++).dump();
    fs::rename(file.string() + ".part", file);
    state.ResumeTiming();
    benchmark::DoNotOptimize(n = store.list().size());
  }
  state.counters["chats"] = static_cast<double>(n);
}
BENCHMARK(BM_ChatListAfterChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Whether the index beside the folder holds every chat (written behind the first store's listing).
bool indexed(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  std::ifstream in(chats::list_index_path(folder), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto records = chats::parse_list_index(bytes, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  return records && records->size() == static_cast<std::size_t>(kChats);
}

void BM_ChatStartReading(benchmark::State& state) {
  double first_ms = 0;
  std::size_t first_count = 0;
  chats::ChatStore& store = store_once(first_ms, first_count);
  const fs::path index = chats::list_index_path(store.folder());
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!indexed(store.folder()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!indexed(store.folder())) {
    state.SkipWithError("no index of every chat was written");
    return;
  }
  const bool with_index = state.range(0) == 1;
  const fs::path aside = index.string() + ".aside";
  for (auto _ : state) {
    state.PauseTiming();
    if (!with_index) fs::rename(index, aside);
    {
      state.ResumeTiming();
      chats::ChatStore fresh(store.folder());
      fresh.read_ahead();
      state.PauseTiming();
    }
    if (!with_index) fs::rename(aside, index);
    state.ResumeTiming();
  }
  state.counters["chats"] = kChats;
}
BENCHMARK(BM_ChatStartReading)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
