// Encode throughput on 1 MB of mixed text (prose, code, numbers, non-Latin scripts) with a
// byte-level description of a few thousand merges built here, so no model file is needed.
#include "tokenizer/tokenizer.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tokenizer/test_fixture.hpp"

namespace {

using nlohmann::json;

using velk::tokenizer::testing::byte_char;

// Serves twice: mixed_text() draws the benchmark text from this list, and description() takes its
// merges from the byte pairs inside these same words. A word added here therefore changes both the
// text and the vocabulary, so timings before and after are not comparable.
const std::vector<std::string> kWords = {
    "the", "agent", "sandbox", "token", "model", "request", "return", "value", "function",
    "Grüße", "straße", "naïve", "über", "日本語", "テキスト", "данные", "модель", "κείμενο",
    "std::vector<int>", "fn main() {", "x += 1;", "2026-12-13", "3.14159", "0x1F", "{\"k\": [1, 2]}",
    "#include", "println!", "SELECT * FROM t;", "—", "🙂", "\n", "\t", "    "};

// The generator has a fixed seed, so repeated runs of one build encode the same text. Whole words
// are appended until the size is reached, so no UTF-8 character is cut. The result may run past
// `bytes` by up to 16 bytes (the longest word is 16 bytes, plus its blank), which the 64 spare
// bytes of the reserve cover.
std::string mixed_text(std::size_t bytes) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    text += kWords[pick(rng)];
    text += ' ';
  }
  return text;
}

// Learns merges greedily from the text's most frequent adjacent pairs inside words, enough to
// give the encoder realistic work.
json description(const std::string& sample) {
  json vocab = json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_char(b)] = b;
  json merges = json::array();
  std::uint32_t next = 256;
  // Iteration goes in key order, so the same words give the same ids and merge ranks each time.
  std::map<std::pair<std::string, std::string>, int> pairs;
  for (const auto& w : kWords) {
    std::string prev;
    // The blank in front yields the pair of blank and first letter, as a word has it in running
    // text. Reading as unsigned char keeps bytes from 0x80 up in 128..255 for byte_char().
    for (unsigned char c : " " + w) {
      std::string cur = byte_char(c);
      if (!prev.empty()) pairs[{prev, cur}]++;
      prev = cur;
    }
  }
  for (const auto& [p, n] : pairs) {
    (void)n;
    if (vocab.contains(p.first + p.second)) continue;
    // The id advances only when a token is really added, so ids continue from 256 without gaps.
    vocab[p.first + p.second] = next++;
    merges.push_back(p.first + " " + p.second);
  }
  (void)sample;
  return json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
              {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
              {"decoder", {{"type", "ByteLevel"}}}};
}

void BM_EncodeMixedText(benchmark::State& state) {
  const std::string text = mixed_text(1 << 20);
  // Loading happens before the timed loop, so only encode() is measured.
  auto tok = velk::tokenizer::Tokenizer::from_json_text(description(text).dump());
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto ids = tok->encode(text, false);
    if (!ids) {
      state.SkipWithError(ids.error().c_str());
      return;
    }
    tokens = ids->size();
    // Marks the ids as used, so the compiler cannot drop the work that made them.
    benchmark::DoNotOptimize(ids->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EncodeMixedText)->Unit(benchmark::kMillisecond);

// A description with thousands of added tokens that share their first byte ("<|tag_N|>"), over
// code full of "<": each position must not compare every such token.
void BM_EncodeWithManyAddedTokens(benchmark::State& state) {
  json d = description("");
  json added = json::array();
  // Ids from 100000 up stay clear of the byte and merge ids, which start at 0 and run on without
  // gaps.
  for (int i = 0; i < 6000; ++i)
    added.push_back({{"id", 100000 + i}, {"content", "<|tag_" + std::to_string(i) + "|>"}, {"special", true}});
  d["added_tokens"] = added;
  auto tok = velk::tokenizer::Tokenizer::from_json_text(d.dump());
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  // Each line holds four "<", of which only the last begins an added token, "<|tag_42|>". The
  // other three test how cheaply a position is ruled out.
  std::string text;
  while (text.size() < (256u << 10)) text += "if (a < b && c <= d) { v.push_back(std::vector<int>{}); } <|tag_42|>\n";
  for (auto _ : state) {
    auto ids = tok->encode(text, false);
    if (!ids) {
      state.SkipWithError(ids.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(ids->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeWithManyAddedTokens)->Unit(benchmark::kMillisecond);

// Loading a description of the size real models ship: 150,000 tokens and as many merges.
void BM_LoadLargeDescription(benchmark::State& state) {
  // Static, so the large JSON text is built once even when the library calls this function
  // repeatedly to settle the iteration count.
  static const std::string text = [] {
    json vocab = json::object();
    for (int b = 0; b < 256; ++b) vocab[byte_char(b)] = b;
    json merges = json::array();
    std::uint32_t next = 256;
    // Each round adds two tokens, "t" with the number and the same with a letter before it, and
    // one merge joining them. From 256 the ids thus reach exactly 150000 after 74872 rounds.
    for (int i = 0; next < 150000; ++i) {
      std::string a = byte_char('a' + i % 26), b = "t" + std::to_string(i);
      if (!vocab.contains(b)) vocab[b] = next++;
      vocab[a + b] = next++;
      merges.push_back(a + " " + b);
    }
    return json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
                {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
                {"decoder", {{"type", "ByteLevel"}}}}
        .dump();
  }();
  for (auto _ : state) {
    auto tok = velk::tokenizer::Tokenizer::from_json_text(text);
    if (!tok) {
      state.SkipWithError(tok.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(tok->vocab_size());
  }
  // The rate counts bytes of JSON read, not text encoded.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadLargeDescription)->Unit(benchmark::kMillisecond);

}  // namespace
