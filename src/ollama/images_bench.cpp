// A 12-megapixel camera photo made ready for a model's route (within 2048 pixels and 1 MiB), and
// a photo already within the bounds, which only has its header read.
#include "ollama/images.hpp"

#include <benchmark/benchmark.h>

#include <string>

#include "testkit/photo.hpp"

namespace {

void fit(benchmark::State& state, int width, int height) {
  const std::string photo = velk::testkit::photo_jpeg(width, height, 95);
  if (photo.empty()) state.SkipWithError("no photo to start from");
  std::size_t out = 0;
  for (auto _ : state) {
    auto fitted = velk::ollama::picture_for_model(photo);
    if (!fitted) state.SkipWithError("the photo did not come out");
    out = fitted ? fitted->bytes.size() : 0;
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["in_bytes"] = static_cast<double>(photo.size());
  state.counters["out_bytes"] = static_cast<double>(out);
}

void BM_TwelveMegapixelPhoto(benchmark::State& state) { fit(state, 4000, 3000); }
void BM_PhotoWithinTheBounds(benchmark::State& state) { fit(state, 1024, 768); }

BENCHMARK(BM_TwelveMegapixelPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhotoWithinTheBounds)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
