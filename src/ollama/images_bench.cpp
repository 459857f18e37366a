// A 12-megapixel camera photo made ready for a model's route (within 2048 pixels and 1 MiB), the same
// photo when it comes again, and a photo already within the bounds, which is only decoded to see it opens.
#include "ollama/images.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "testkit/photo.hpp"

namespace {

// `seen`: the same photo every round, as a chat's history brings it again with each turn; else a
// photo never looked at before each round (bytes after its end mark change its digest, not what it
// decodes to).
// The rounds of every run of a benchmark count on from the last run's (the library runs each
// benchmark more than once to size it): a round number is never handed out twice.
std::atomic<std::uint64_t> g_round{0};

void fit(benchmark::State& state, int width, int height, bool seen) {
  const std::string photo = velk::testkit::photo_jpeg(width, height, 95);
  if (photo.empty()) state.SkipWithError("no photo to start from");
  // Seen again: looked at once before the timed rounds, so even the first of them takes it kept.
  if (seen) (void)velk::ollama::picture_for_model(photo);
  std::size_t out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string given = seen ? photo : photo + "#" + std::to_string(++g_round);
    state.ResumeTiming();
    auto fitted = velk::ollama::picture_for_model(given);
    if (!fitted) state.SkipWithError("the photo did not come out");
    out = fitted ? fitted->bytes.size() : 0;
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["in_bytes"] = static_cast<double>(photo.size());
  state.counters["out_bytes"] = static_cast<double>(out);
}

void BM_TwelveMegapixelPhoto(benchmark::State& state) { fit(state, 4000, 3000, false); }
void BM_PhotoWithinTheBounds(benchmark::State& state) { fit(state, 1024, 768, false); }
void BM_TwelveMegapixelPhotoSeenAgain(benchmark::State& state) { fit(state, 4000, 3000, true); }

BENCHMARK(BM_TwelveMegapixelPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhotoWithinTheBounds)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TwelveMegapixelPhotoSeenAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
