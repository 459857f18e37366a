// What reading and judging a line costs at the longest the reader reads (64 KiB), in the shapes
// that cost it most, and a line past that length; with the process's peak memory as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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
    default:
      line = "echo " + std::string(size, 'a');  // past the cap
  }
  return line;
}

void ReadAndJudge(benchmark::State& state) {
  const std::string line =
      shaped(static_cast<int>(state.range(0)), state.range(0) == 6 ? 1 << 20 : 64 * 1024);
  for (auto _ : state) {
    const Reading r = read(line, kWorkspace);
    benchmark::DoNotOptimize(r.understood());
    benchmark::DoNotOptimize(judge_deletion(line, kWorkspace, nullptr).free_asks());
    benchmark::DoNotOptimize(is_read_only_line(line));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
// 0 one word, 1 many words, 2 many commands, 3 substitutions, 4 braces, 5 cd's, 6 a 1 MiB line.
BENCHMARK(ReadAndJudge)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk::shell_read
