// A task's start loads the vault's note index (list_notes) and asks it for its prompt's lessons,
// recipes and notes. Reported at 300 and 3,300 task notes in "20 Aufgaben": the load after one more
// task left its note (BM_LoadAfterATask), and the load of an unchanged vault (BM_LoadUnchanged);
// goal: the same time at both sizes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "memory/notes.hpp"
#include "memory/prompt.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

void task_note(const fs::path& vault, int i) {
  std::ofstream(vault / "20 Aufgaben" / ("2026-01-01 1000 Task " + std::to_string(i) + ".md"))
      << "---\ntype: aufgabe\nstatus: erledigt\nerstellt: \"2026-01-01T10:00:" << (i % 60) << "." << i
      << "+00:00\"\ntags: [velk/aufgabe]\n---\n# Task " << i << "\n\n## Ziel\nLook up the prices of shop number " << i
      << " and write them into the table\n\n## Ergebnis\nThe table has the prices.\n";
}

struct Vault {
  util::testing::TempDir tmp;
  memory::Memory memory{tmp.path()};
  int next = 0;
  explicit Vault(int tasks) {
    for (auto s : memory::kSections) fs::create_directories(tmp.path() / s);
    std::ofstream(tmp.path() / "10 Lektionen" / "Lesson.md") << "---\ntype: lektion\n---\n# Prices\n\n## Regel\nRead the page first.\n";
    for (; next < tasks; ++next) task_note(tmp.path(), next);
    // Earlier tasks' notes are old: one changed in the last two seconds is read at every load.
    std::this_thread::sleep_for(memory::note_reading().quiet + std::chrono::milliseconds(500));
    memory::list_notes(memory);
  }
};

void look(memory::Memory& m) {
  memory::list_notes(m);
  benchmark::DoNotOptimize(memory::lessons_for_prompt(m, "look up the prices of a shop", 6));
  benchmark::DoNotOptimize(memory::recipes_for_prompt(m, "look up the prices of a shop", 4));
  benchmark::DoNotOptimize(memory::notes_for_prompt(m, "look up the prices of a shop", 4));
}

void BM_LoadAfterATask(benchmark::State& state) {
  Vault v(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    task_note(v.tmp.path(), v.next++);
    state.ResumeTiming();
    look(v.memory);
  }
}
BENCHMARK(BM_LoadAfterATask)->Arg(300)->Arg(3300)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LoadUnchanged(benchmark::State& state) {
  Vault v(static_cast<int>(state.range(0)));
  for (auto _ : state) look(v.memory);
}
BENCHMARK(BM_LoadUnchanged)->Arg(300)->Arg(3300)->Unit(benchmark::kMillisecond);

}  // namespace
