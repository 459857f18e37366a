// Throughput of the mesh frame codec: a streamed answer of many small deltas, and a chat opening
// with a long history, each encoded and decoded as whole frames.
#include "mesh/wire/frame.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using velk::mesh::Msg;
namespace msg = velk::mesh::msg;

// Each text carries two quotation marks, so the JSON writer has escaping to do, and the empty last
// field is left out of the body.
std::vector<Msg> deltas() {
  std::vector<Msg> out;
  for (int i = 0; i < 1000; ++i) out.push_back(msg::Delta{"0123456789abcdef0123456789abcdef", "token \"" + std::to_string(i) + "\" ", ""});
  return out;
}

Msg long_start() {
  msg::Start s;
  s.chat = "0123456789abcdef0123456789abcdef";
  s.model = "qwen3:8b";
  // Roles alternate from "user", and the contents are 200 runs of 2000 equal letters: about 400 KB
  // in a single frame, well under the 32 MiB cap that the decoder enforces.
  for (int i = 0; i < 200; ++i)
    s.messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(2000, 'a' + i % 26)}});
  s.params = {{"temperature", 0.7}, {"max_tokens", 2048}};
  return s;
}

void run_encode(benchmark::State& state, const std::vector<Msg>& messages) {
  // Summed while encoding; run_decode can multiply one stream's size by the iteration count
  // instead.
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const Msg& m : messages) {
      std::string frame = velk::mesh::encode_frame(m);
      bytes += frame.size();
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}

void run_decode(benchmark::State& state, const std::vector<Msg>& messages) {
  std::string stream;
  for (const Msg& m : messages) stream += velk::mesh::encode_frame(m);
  for (auto _ : state) {
    // decode_frames erases what it takes from its argument, so an iteration needs a fresh copy;
    // that copy is part of the measured time.
    std::string buffer = stream;
    auto out = velk::mesh::decode_frames(buffer);
    // Decoding that stops early would pass for a fast run, so an error or a wrong count is
    // reported as a failure.
    if (out.error || out.messages.size() != messages.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}

void BM_EncodeDeltas(benchmark::State& state) { run_encode(state, deltas()); }
void BM_DecodeDeltas(benchmark::State& state) { run_decode(state, deltas()); }
void BM_EncodeLongStart(benchmark::State& state) { run_encode(state, {long_start()}); }
void BM_DecodeLongStart(benchmark::State& state) { run_decode(state, {long_start()}); }

}  // namespace

BENCHMARK(BM_EncodeDeltas);
BENCHMARK(BM_DecodeDeltas);
BENCHMARK(BM_EncodeLongStart);
BENCHMARK(BM_DecodeLongStart);
