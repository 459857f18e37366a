// What every model request pays for the hosted plan while the computer is signed out: each
// accessor answers "no plan" from one atomic flag, without taking the plan cache's lock. The
// figure to hold: well under 1 µs per call.
#include <benchmark/benchmark.h>

#include "llm_client/hosted_plan.hpp"

namespace {

namespace hosted = velk::llm_client::hosted;

// The plan's source is installed as the running program installs it; signed out, the settings
// never switch the plan on.
void signed_out() {
  hosted::set_plan_source([] { return std::optional<hosted::PlanSnapshot>(hosted::PlanSnapshot{"https://cloud.example", {"openai"}}); });
  hosted::set_plan_active(false);
}

void BM_PlanUrl(benchmark::State& state) {
  signed_out();
  for (auto _ : state) {
    auto url = hosted::plan_url("openai");
    if (url) state.SkipWithError("a plan answered while signed out");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_PlanUrl);

void BM_PurposeHeader(benchmark::State& state) {
  signed_out();
  for (auto _ : state) {
    auto header = hosted::purpose_header("https://cloud.example/api/ai/v1/openai/chat/completions");
    if (header) state.SkipWithError("a plan answered while signed out");
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_PurposeHeader);

void BM_PlanAddressAndCredential(benchmark::State& state) {
  signed_out();
  for (auto _ : state) {
    const bool on_plan = hosted::is_plan_address("https://cloud.example/api/ai/v1/openai/chat/completions");
    auto credential = hosted::plan_credential_for("https://cloud.example/api/ai/v1/openai/chat/completions");
    if (on_plan || credential) state.SkipWithError("a plan answered while signed out");
    benchmark::DoNotOptimize(credential);
  }
}
BENCHMARK(BM_PlanAddressAndCredential);

void BM_PlanHasModel(benchmark::State& state) {
  signed_out();
  for (auto _ : state) {
    // Without a plan every model is allowed.
    const bool allowed = hosted::plan_has_model("gpt-5-mini", false);
    if (!allowed) state.SkipWithError("a plan refused a model while signed out");
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_PlanHasModel);

void BM_ActivePlan(benchmark::State& state) {
  signed_out();
  for (auto _ : state) {
    auto plan = hosted::active_plan();
    if (plan) state.SkipWithError("a plan answered while signed out");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_ActivePlan);

}  // namespace
