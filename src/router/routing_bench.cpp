// The routing decision by rules (no model call) over 1,000 mixed prompts: the keyword rules
// alone, and the whole route_prompt with a client that only has its local model.
#include "llm_client/client.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "router/environment.hpp"
#include "router/router.hpp"
#include "router/task_rules.hpp"
#include "util/log.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace velk;

// Builds the same 1,000 prompts on each call. The seeds take turns and gain from zero to five
// filler sentences: prompt 20 is seed 5 with (20 / 15) % 6 = 1 filler.
std::vector<std::string> mixed_prompts() {
  static const char* kSeeds[] = {
      "hallo",
      "What is the capital of Australia?",
      "Fix the bug in my python script: it crashes with a traceback on line 12",
      "Build me a website for my bakery with a menu and a contact form",
      "Recherchiere die neuesten Nachrichten über Solarenergie in Europa und fasse sie zusammen",
      "Écris un poème sur la mer",
      "Analiza los datos de ventas del último trimestre y dame un gráfico",
      "请帮我写一个Python函数来排序列表，并解释它的复杂度",
      "Migrate the whole codebase from Python 2 to Python 3 and refactor the architecture",
      "open the browser window and click on the login button",
      "1. install nginx\n2. configure the site\n3. restart the service and check the logs",
      "Traduci questo testo in tedesco: buongiorno a tutti",
      "Prove that the square root of two is irrational, step by step",
      "Write 800 words about the history of Rome",
      "Crea un logo para mi panadería",
  };
  std::vector<std::string> out;
  std::string filler = " Please keep the answer precise and cite the sources you use.";
  for (int i = 0; i < 1000; ++i) {
    // 15 is the number of seeds and has to change with the table, here and in the next line; too
    // large a number would read past its end.
    std::string p = kSeeds[i % 15];
    for (int k = 0; k < (i / 15) % 6; ++k) p += filler;
    // Eleven prompts, 0, 97 and so on up to 970, are replaced by a short instruction over some
    // 1,800 characters of text, which takes the read-only path of the rules.
    if (i % 97 == 0) {
      p = "Summarise this\n\n";
      for (int k = 0; k < 40; ++k) p += "The quick brown fox jumps over the lazy dog. ";
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Built at the first call and then shared by both benchmarks, so they work on the same strings.
const std::vector<std::string>& prompts() {
  static const std::vector<std::string> p = mixed_prompts();
  return p;
}

void BM_RuleEstimate(benchmark::State& state) {
  llm_client::set_ui_language("en");
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps, so runs of more than 1,000 iterations start over with the first prompt.
    const std::string& p = prompts()[i++ % prompts().size()];
    auto e = router::rule_estimate(p);
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(router::task_kind(p));
  }
  // One iteration is one prompt, so the reported item rate is prompts per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RuleEstimate);

void BM_RoutePrompt(benchmark::State& state) {
  llm_client::set_ui_language("en");
  // Nothing remote is asked: only the local model is available, its answer is scripted.
  for (const char* name : {"openrouter", "gemini", "cerebras", "mistral", "github", "openai", "anthropic", "xai", "cloud"})
    net::endpoints::set_override(name, "http://127.0.0.1:9");
  router::Environment env;
  // Answers at once with one installed model, so no time goes into asking a server.
  env.local_models = [](const std::string&, std::chrono::milliseconds)
      -> std::expected<std::vector<std::string>, std::string> { return std::vector<std::string>{"llama3"}; };
  router::set_environment(env);
  llm_client::ModelClient client;
  llm_client::ModelConfig cfg;
  cfg.local_model = "llama3";
  // The judge is off because this figure is for a decision without a model call.
  cfg.route_judge = false;
  client.set_config(cfg);
  // The decision's log lines would dominate the figure.
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
  std::size_t i = 0;
  for (auto _ : state) {
    auto d = router::route_prompt(client, prompts()[i++ % prompts().size()]);
    benchmark::DoNotOptimize(d);
  }
  (void)quiet;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RoutePrompt);

}  // namespace
