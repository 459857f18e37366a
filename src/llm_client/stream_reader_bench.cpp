// Speed of the streamed-answer reader over a recorded answer of about 2 MB, generated here: many
// small content deltas as a provider sends them, cut into network-sized pieces.
#include "llm_client/stream_reader.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

// Builds one synthetic event stream in memory and times how fast feed_stream_chunk gets through
// it. The recording is made once and shared by every run, while each iteration reads it into a new
// StreamState, so no text or usage carries over.
struct Recording {
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  std::size_t deltas = 0;
};

const Recording& recording() {
  static const Recording rec = [] {
    Recording r;
    std::string all;
    const char* words[] = {"The ", "answer ", "grows ", "word ", "by ", "word, ", "with ", "ümlauts ", "and ", "日本語 "};
    std::size_t i = 0;
    while (all.size() < 2u << 20) {
      // dump() leaves non-ASCII words as raw UTF-8, so those lines also take the reader's slower
      // multi-byte check.
      nlohmann::json event = {{"id", "chatcmpl-bench"},
                              {"object", "chat.completion.chunk"},
                              {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", words[i % 10]}}}}})}};
      all += "data: " + event.dump() + "\n\n";
      if (i % 50 == 0) all += ": keep-alive\n\n";
      ++i;
    }
    // The 9000 here must match the check in BM_FeedStream.
    all += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":9000}}\n\ndata: [DONE]\n\n";
    r.deltas = i;
    r.bytes = all.size();
    // Pieces of the sizes a socket read hands over; they cut lines anywhere.
    for (std::size_t pos = 0, k = 0; pos < all.size(); ++k) {
      // Lengths run from 1000 to 15999: k = 0 gives 1000, k = 1 gives 8919, k = 2 gives 1838.
      // substr shortens the last piece.
      std::size_t len = 1000 + (k * 7919) % 15000;
      r.pieces.push_back(all.substr(pos, len));
      pos += len;
    }
    return r;
  }();
  return rec;
}

void BM_FeedStream(benchmark::State& state) {
  // Fetched before the timed loop, so building the recording is not measured.
  const Recording& rec = recording();
  for (auto _ : state) {
    velk::llm_client::StreamState st;
    std::size_t delivered = 0;
    for (const auto& p : rec.pieces) delivered += velk::llm_client::feed_stream_chunk(st, p).size();
    velk::llm_client::feed_stream_chunk(st, "\n");
    benchmark::DoNotOptimize(delivered);
    // The usage event comes after all the text, so a fault earlier in the stream would leave this
    // count at 0.
    if (st.usage.completion_tokens != 9000) state.SkipWithError("usage not read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rec.deltas));
  state.counters["deltas"] = static_cast<double>(rec.deltas);
  // Inverted rate, in seconds per delta: 20000 deltas in 10 ms give 5e-7, that is 500 ns.
  state.counters["ns_per_delta"] = benchmark::Counter(static_cast<double>(rec.deltas),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_FeedStream)->Unit(benchmark::kMillisecond);

}  // namespace
