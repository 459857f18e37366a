// Scan and plan of a 100,000-file tree (the goal: under 2 s), and transfer throughput of the
// engine to the loopback stub cloud (tar batches up, then down into a second folder).
#include <benchmark/benchmark.h>

#include <fstream>

#include "sync/engine.hpp"
#include "sync/scan.hpp"
#include "testkit/cloud_stub.hpp"
#include "util/test_tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::sync;

// Puts 100 files in each inner folder and ten of those in each outer one: file 12345 becomes
// d12/e3/file-12345.txt. The inner folder is made when its first file comes up, at each multiple
// of 100.
void make_tree(const fs::path& root, int files, std::size_t size) {
  const std::string body(size, 'x');
  for (int i = 0; i < files; ++i) {
    const auto dir = root / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 100 % 10));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("file-" + std::to_string(i) + ".txt")) << body;
  }
}

void BM_ScanAndPlan100k(benchmark::State& state) {
  velk::util::testing::TempDir dir;
  make_tree(dir.path(), 100'000, 16);
  const SyncRoot root{dir.path()};
  // This scan is outside the timing and serves as both cloud and base, so the timed plan compares
  // 100,000 unchanged files.
  auto first = scan_folder(root);
  const FileMap base = first ? first->listing.files : FileMap{};
  Listing cloud{base, {}};
  for (auto _ : state) {
    auto scan = scan_folder(root);
    benchmark::DoNotOptimize(plan(scan->listing, cloud, base));
  }
}
BENCHMARK(BM_ScanAndPlan100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TransferToStub(benchmark::State& state) {
  velk::util::testing::TempDir dir;
  const auto files = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  make_tree(dir.path() / "up", files, size);
  velk::testkit::CloudLinkStub stub;
  stub.serve_sync();
  Remote remote;
  remote.access.base = stub.base_url();
  remote.access.token = stub.account().token;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Cloud, bases and target folder are emptied outside the timing; otherwise the second round
    // would find its files already transferred. The source tree stays.
    stub.with_sync([](auto& s) { s.roots.clear(); });
    fs::remove_all(dir.path() / "bases");
    fs::remove_all(dir.path() / "down");
    state.ResumeTiming();
    // The first run fills the cloud, the second fetches from it. Each has its own base folder, as
    // two computers would.
    auto up = run_cloud_sync(remote, Root{"bench", SyncRoot{dir.path() / "up"}, ConflictRule::CloudCopy}, dir.path() / "bases" / "up");
    auto down = run_cloud_sync(remote, Root{"bench", SyncRoot{dir.path() / "down"}, ConflictRule::CloudCopy}, dir.path() / "bases" / "down");
    if (!up || !down) state.SkipWithError("sync failed");
    ++n;
  }
  // Times 2 because each byte goes up and down: 2,000 files of 4,096 bytes count as 16,384,000
  // bytes a round.
  state.SetBytesProcessed(static_cast<std::int64_t>(n) * files * static_cast<std::int64_t>(size) * 2);
}
BENCHMARK(BM_TransferToStub)->Args({2000, 4096})->Args({2, 40 << 20})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
