// Speed of the line diff on a 5,000-line file with scattered edits, and of a unified diff of a
// file rewritten completely.
#include "diff/myers.hpp"
#include "diff/unified.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string source_file(int lines, int changed_every) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    if (changed_every > 0 && i % changed_every == 7) out += "  // changed line " + std::to_string(i) + "\n";
    else out += "  int value_" + std::to_string(i) + " = compute(" + std::to_string(i % 17) + ");\n";
  }
  return out;
}

void BM_UnifiedScatteredEdits(benchmark::State& state) {
  std::string a = source_file(5000, 0), b = source_file(5000, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velk::diff::unified_diff(a, b, "a/f", "b/f"));
}
BENCHMARK(BM_UnifiedScatteredEdits)->Arg(50)->Arg(500);

// No line is common to both texts, so there is no equal run to shorten the work.
void BM_UnifiedRewrite(benchmark::State& state) {
  std::string a = source_file(2000, 0), b;
  for (int i = 0; i < 2000; ++i) b += "other " + std::to_string(i) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(velk::diff::unified_diff(a, b, "a/f", "b/f"));
}
BENCHMARK(BM_UnifiedRewrite);

void BM_CharSimilarity(benchmark::State& state) {
  std::u32string a, b;
  for (int i = 0; i < 2000; ++i) {
    a += static_cast<char32_t>(U'a' + i % 26);
    // Each 29th letter is mirrored in the alphabet, 69 of 2000. 25 - r never equals r for a whole
    // r, so each of them really differs.
    b += static_cast<char32_t>(U'a' + (i % 29 == 0 ? 25 - i % 26 : i % 26));
  }
  for (auto _ : state) benchmark::DoNotOptimize(velk::diff::lcs_length(a, b));
}
BENCHMARK(BM_CharSimilarity);

}  // namespace
