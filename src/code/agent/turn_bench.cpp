// One turn's own work with an instant model on loopback and an instant sandbox: the prompt, the
// parsing of each reply, the runner and the gate, the stored messages and events. Reported as
// the time per step (one model reply and its tool call).
#include <benchmark/benchmark.h>

#include "code/agent/advisor.hpp"
#include "code/agent/stub_model_config.hpp"
#include "code/agent/turn.hpp"
#include "code/mod/test_support.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/client.hpp"
#include "net/endpoints.hpp"
#include "settings/app_settings.hpp"
#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"

namespace {

using namespace velk;

constexpr int kSteps = 8;

void BM_TurnOverheadPerStep(benchmark::State& state) {
  i18n::set_current_language(i18n::Lang::en);
  util::testing::TempDir tmp;
  testkit::OpenAiStub openai;
  net::endpoints::ScopedOverride route{"openai", openai.base_url()};
  llm_client::ModelClient client = llm_client::new_limits_state(tmp.path());
  client.set_config(code::agent::testing::stub_paid_config());
  code::agent::step_timing().cancel_poll = std::chrono::milliseconds(1);
  code::CodeStore store{tmp.path() / "sessions"};
  auto sandbox = std::make_shared<code::testing::ScriptedSandbox>();
  code::agent::AgentEnv env{store, sandbox, [] { return settings::AppSettings{}; }, client, tmp.path() / "trusted.json", {}};
  code::CodeSession session = store.create("app", "auto", "3:openai/gpt-4.1");

  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kSteps - 1; ++i)
      openai.push(testkit::stream_text({"Step " + std::to_string(i) + ".\n<todos>\n[>] step " + std::to_string(i) +
                                        "\n[ ] the rest\n</todos>"}));
    openai.push(testkit::stream_text({"All done."}));
    auto run = store.live_run(session.id);
    run->set_state("running");
    code::agent::TurnStart start{env, session.id, "/home/velk/code/app", "Work through the list", std::nullopt, run};
    state.ResumeTiming();
    auto done = code::agent::run_turn(start);
    state.PauseTiming();
    run->set_state("idle");
    if (!done) state.SkipWithError(done.error().c_str());
    // Each turn starts from an empty conversation so that every iteration does the same work.
    store.update(session.id, [](code::CodeSession& s) {
      s.history.clear();
      s.messages.clear();
      s.checkpoints.clear();
    });
    state.ResumeTiming();
  }
  // Seconds per step (shown with an SI prefix, e.g. "3.2m" for 3.2 ms).
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * kSteps),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TurnOverheadPerStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
