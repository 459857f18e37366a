// A 12-megapixel camera photo made ready for a model's route (within 2048 pixels and 1 MiB), the same
// photo when it comes again, and a photo already within the bounds, which is only decoded to see it opens.
#include "ollama/images.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "testkit/photo.hpp"

namespace {

// `seen`: the same photo every round, as a chat's history brings it again with each turn; else a
// photo never looked at before each round (bytes after its end mark change its digest, not what it
// decodes to).
void fit(benchmark::State& state, int width, int height, bool seen) {
  const std::string photo = velk::testkit::photo_jpeg(width, height, 95);
  if (photo.empty()) state.SkipWithError("no photo to start from");
  std::size_t out = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string given = seen ? photo : photo + "#" + std::to_string(++round);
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
