// How long one name lookup takes: the dispatcher does it for every command the window sends.
#include <benchmark/benchmark.h>

#include "core/command_table.hpp"

namespace {

void BM_FindCommand(benchmark::State& state) {
  const std::string_view names[] = {"list_chats", "get_default_workspace_path", "velk_ai_status", "not_a_command_x"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk::core::find_command(names[i++ % 4]));
  }
}
BENCHMARK(BM_FindCommand);

}  // namespace
