// What the gate adds to one bash call that runs unasked: the git settings kept before the call and
// compared after it, with a real sandbox instance and a small repository in its home. The call
// itself is not run: the time is the gate's alone.
#include <benchmark/benchmark.h>

#include "code/agent/context.hpp"
#include "code/agent/gate.hpp"
#include "code/agent/git_watch.hpp"
#include "code/agent/test_support.hpp"
#include "code/mod/store.hpp"
#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"
#include "util/test_tempdir.hpp"

namespace {

using namespace velk;
using namespace velk::code;

// With the turn's watch (the program's way): a call with nothing changed reads nothing.
void gate_overhead(benchmark::State& state, bool watched) {
  i18n::set_current_language(i18n::Lang::en);
  agent::testing::SandboxBox box;
  if (!box.start()) {
    state.SkipWithError("no sandbox on this machine");
    return;
  }
  const std::string project = "/home/velk/code/app";
  auto made = box.sandbox->run("mkdir -p " + project + "/src && cd " + project +
                                   " && git init -q && printf 'a\\n' > src/a.txt && printf '* text\\n' > .gitattributes"
                                   " && git add -A && git -c user.email=a@b.c -c user.name=a commit -qm one",
                               120);
  if (made.code != 0) {
    state.SkipWithError(("the repository could not be made: " + made.err).c_str());
    return;
  }
  util::testing::TempDir tmp;
  CodeStore store{tmp.path() / "sessions"};
  settings::AppSettings settings;
  agent::AgentEnv env{store, box.sandbox, [&] { return settings; }, llm_client::ModelClient{}, tmp.path() / "trusted.json", {}};
  CodeSession session = store.create("app", "auto", "");
  auto ctx = agent::new_turn_context(env, session.id, project, store.live_run(session.id), std::nullopt);
  if (watched) {
    ctx->git_watch = agent::GitWatch::of(box.sandbox, project);
    if (!ctx->git_watch) {
      state.SkipWithError("the settings could not be read");
      return;
    }
    ctx->git_watch->hold(session.id, "", nullptr);
  }
  tools::ToolCall call;
  call.name = "bash";
  call.body = "true";
  for (auto _ : state) {
    Msg msg;
    msg.id = new_id();
    msg.kind = "tool";
    msg.tool = "bash";
    exec::GateVerdict v = agent::watch_git_settings(*ctx, call, msg);
    if (!v.after) {
      state.SkipWithError("the gate kept nothing to compare");
      return;
    }
    const exec::GateFollowUp follow = v.after(*ctx, msg);
    if (!follow.note.empty()) {
      state.SkipWithError(follow.note.c_str());
      return;
    }
  }
  if (watched) ctx->git_watch->turn_over(session.id);
}

void BM_UnaskedBashGateOverhead(benchmark::State& state) { gate_overhead(state, false); }
void BM_UnaskedBashGateWatched(benchmark::State& state) { gate_overhead(state, true); }
BENCHMARK(BM_UnaskedBashGateWatched)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UnaskedBashGateOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
