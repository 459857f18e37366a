// The parser on a long streamed reply (the window parses the growing reply again and again), and
// the edit engine on a 5,000-line file: an exact edit and a fuzzy one that needs the similarity
// search.
#include "code/tools/edit.hpp"
#include "code/tools/tool_call.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Each of the 60 rounds adds a line of prose, a read and an edit. The "<has>" and the lone "<"
// make the parser look at brackets that start no tool call.
std::string long_reply() {
  std::string out;
  for (int i = 0; i < 60; ++i) {
    out += "Now I look at part " + std::to_string(i) + " of the code, which <has> some < signs in prose.\n";
    out += "<read path=\"src/file" + std::to_string(i) + ".ts\"/>\n";
    out += "<edit path=\"src/file" + std::to_string(i) + ".ts\">\n<old>\nconst a = 1;\n</old>\n<new>\nconst a = 2;\n</new>\n</edit>\n";
  }
  return out;  // about 15 KB
}

void BM_ParseReply(benchmark::State& state) {
  const std::string reply = long_reply();
  for (auto _ : state) benchmark::DoNotOptimize(velk::code::tools::parse_tool_calls(reply));
  // Lets the report show bytes per second, which stays comparable if the reply's length changes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseReply);

std::string source(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    if (i % 40 == 0) out += "function f" + std::to_string(i) + "() {\n";
    else if (i % 40 == 39) out += "}\n";
    else out += "  const value" + std::to_string(i) + " = compute(" + std::to_string(i % 7) + ");\n";
  }
  return out;
}

void BM_EditExact(benchmark::State& state) {
  const std::string file = source(5000);
  std::vector<velk::code::tools::EditPair> pairs = {{"  const value2501 = compute(2);", "  const value2501 = 0;"}};
  for (auto _ : state) benchmark::DoNotOptimize(velk::code::tools::apply_edits(file, pairs, false));
}
BENCHMARK(BM_EditExact);

void BM_EditFuzzy(benchmark::State& state) {
  const std::string file = source(5000);
  std::vector<velk::code::tools::EditPair> pairs = {
      {"function f2480() {\n  const value2481 = compute(2);\n  const valeu2482 = compute(2);\n  const value2483 = compute(3);\n"
       "  const value2484 = compute(4);\n  const value2485 = compute(5);\n",
       "function f2480() {\n"}};
  for (auto _ : state) benchmark::DoNotOptimize(velk::code::tools::apply_edits(file, pairs, false));
}
BENCHMARK(BM_EditFuzzy);

}  // namespace
