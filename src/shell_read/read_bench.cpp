// What reading and judging a line costs at the longest the reader reads (64 KiB), in the shapes
// that cost it most, and a line past that length; with the peak memory of each shape's run as a
// counter (the process's high-water mark is reset before each).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "shell_read/deletion.hpp"
#include "shell_read/verdicts.hpp"

namespace velk::shell_read {
namespace {

std::string shaped(int shape, std::size_t size) {
  std::string line;
  switch (shape) {
    case 0:
      line = "echo " + std::string(size - 5, 'a');
      break;  // one long word
    case 1:
      while (line.size() + 2 <= size) line += "a ";
      break;  // many words
    case 2:
      while (line.size() + 3 <= size) line += "ls;";
      break;  // many commands
    case 3:
      line = "echo";
      while (line.size() + 6 <= size) line += " $(ls)";
      break;  // substitutions
    case 4:
      line = "rm -rf";
      while (line.size() + 40 <= size) line += " {a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}";
      break;
    case 5:
      while (line.size() + 20 <= size) line += "cd a; cd b || cd c; ";
      break;  // folders
    case 7:
      line = "rm -rf ";
      while (line.size() + 5 <= size) line += "{a,b}";
      break;  // one word of braces that would make 2^13,000 words
    default:
      line = "echo " + std::string(size - 5, 'a');  // past the cap
  }
  return line;
}

// Resets the process's resident high-water mark, so the next reading is this run's alone.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The resident high-water mark in MiB, 0 when the kernel does not say.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string field; status >> field;) {
    if (field == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

void ReadAndJudge(benchmark::State& state) {
  const std::string line = shaped(static_cast<int>(state.range(0)),
                                  static_cast<std::size_t>(state.range(1)) * 1024);
  reset_peak();
  for (auto _ : state) {
    const Reading r = read(line, kWorkspace);
    benchmark::DoNotOptimize(r.understood());
    benchmark::DoNotOptimize(judge_deletion(line, kWorkspace, nullptr).free_asks());
    benchmark::DoNotOptimize(is_read_only_line(line));
  }
  state.counters["peak_rss_mib"] = peak_mib();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
// Shapes: 0 one word, 1 many words, 2 many commands, 3 substitutions, 4 braces, 5 cd's, each at
// 16 and 64 KiB (how the cost grows with the length); 6 a 1 MiB line, past the cap; 7 one word of
// braces, "rm -rf {a,b}{a,b}…", at 64 KiB less a byte (under the cap).
BENCHMARK(ReadAndJudge)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {16, 64}})
    ->Args({6, 1024})
    ->Args({7, 64})
    ->ArgNames({"shape", "kib"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk::shell_read
