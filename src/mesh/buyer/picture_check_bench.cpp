// What the buyer's look at a request's pictures costs a turn of a chat with six camera photos
// (1280 x 960) in its history: the first turn, which has seen none of them, and every later one.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mesh/buyer/picture_check.hpp"
#include "testkit/photo.hpp"
#include "util/base64.hpp"

namespace {

using velk::json::Json;

Json with_picture(const std::string& jpeg) {
  return {{"role", "user"},
          {"content", Json::array({{{"type", "text"}, {"text", "and this one?"}},
                                   {{"type", "image_url"},
                                    {"image_url", {{"url", "data:image/jpeg;base64," + velk::util::base64_encode(jpeg)}}}}})}};
}

// Bytes after the picture's end mark change its digest, not what it decodes to: each round of
// the first turn gets pictures never seen before.
void BM_PicturesOfAHistory(benchmark::State& state) {
  const bool seen = state.range(0) != 0;
  const std::string photo = velk::testkit::photo_jpeg(1280, 960, 85);
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    std::vector<Json> history;
    for (int i = 0; i < 6; ++i)
      history.push_back(with_picture(photo + "#" + std::to_string(seen ? i : round * 6 + i)));
    state.ResumeTiming();
    if (!velk::mesh::pictures_open(history)) {
      state.SkipWithError("a photo did not open");
      return;
    }
  }
}
BENCHMARK(BM_PicturesOfAHistory)->ArgName("seen")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
