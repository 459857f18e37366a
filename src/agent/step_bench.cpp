// What one chat-agent tool step adds to the command it runs. A whole run of the real task loop,
// with the program's own timings (RunOptions' defaults), against a scripted model on loopback and
// the real sandbox through its resident runner, bound as the program binds it (sandbox::
// run_command): each model answer asks for `run_command /bin/true`. The time between two finished
// steps ("step_median_ms") holds the model call, the reply's parsing, the dispatcher's checks, the
// command in the sandbox and the status and events. Beside it the bare command through the same
// runner ("bare_median_ms"); "added_ms" is the difference (goal: at most 5 ms a step). On a busy
// machine the command's own time spreads widely, so each step's time less the sandbox's time in it
// is reported too ("outside_sandbox_median_ms").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/run.hpp"
#include "agent/run_state.hpp"
#include "i18n/i18n.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/files.hpp"
#include "sandbox/state.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "testkit/stub_server.hpp"

namespace {

using namespace velk;
using Clock = std::chrono::steady_clock;

constexpr int kSteps = 40;

struct StepTimes {
  std::mutex mutex;
  std::vector<Clock::time_point> steps;
  double in_sandbox_ms = 0;           // since the last finished step
  std::vector<double> gaps, outside;  // per step: the whole, and what was not the sandbox's
};

// The program's binding of the agent's sandbox port (commands/agent_commands.cpp), without the
// parts a tool step of run_command does not use; the time spent in the sandbox is noted.
agent::SandboxPort program_port(sandbox::SandboxHandle handle, std::shared_ptr<StepTimes> times) {
  agent::SandboxPort p;
  p.run = [handle, times](std::string_view script, std::chrono::seconds limit, std::stop_token) {
    const auto t0 = Clock::now();
    sandbox::SandboxOutput out = sandbox::run_command(handle, script, static_cast<std::uint64_t>(limit.count()));
    {
      std::lock_guard lock(times->mutex);
      times->in_sandbox_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    return agent::SandboxOutput{std::move(out.stdout), std::move(out.stderr), out.ms, out.code};
  };
  p.ready = [handle] { return sandbox::is_ready(handle); };
  p.run_as_root = p.run;
  p.resolve_path = [](std::string_view path) { return sandbox::resolve_path(path); };
  p.write_file = [handle](std::string_view path, std::string_view content) {
    return sandbox::write_file(handle, path, content);
  };
  p.read_text_head = [handle](std::string_view path) { return sandbox::read_text_head(handle, path); };
  p.read_bytes = [handle](std::string_view path, std::uint64_t cap) { return sandbox::read_bytes(handle, path, cap); };
  return p;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// One run of kSteps tool steps and a final answer; the times between finished steps, and those
// times less what the sandbox took in them.
std::pair<std::vector<double>, std::vector<double>> one_run(sandbox::SandboxHandle handle, testkit::OllamaStub& model) {
  // Answered as the local model server answers, uncompressed (the stub would otherwise compress
  // for a client that accepts it, a millisecond the real server does not spend).
  auto answer = [](std::string text) {
    testkit::Reply r = testkit::json_reply(testkit::OllamaStub::chat_answer(std::move(text)));
    r.content_type = "application/json; charset=utf-8";
    return r;
  };
  for (int i = 0; i < kSteps; ++i)
    model.push_chat(answer(fmt::format("Thought: step {0}\nAction: run_command\nAction Input: /bin/true {0}", i)));
  model.push_chat(answer("Thought: done\nFinal Answer: all done"));

  agent::AgentShared shared;
  auto times = std::make_shared<StepTimes>();
  shared.set_emitter([times](std::string_view kind, const nlohmann::json& data) {
    if (kind != "step" || data.value("kind", "") != "action") return;
    std::lock_guard lock(times->mutex);
    const auto now = Clock::now();
    if (!times->steps.empty()) {
      const double gap = std::chrono::duration<double, std::milli>(now - times->steps.back()).count();
      times->gaps.push_back(gap);
      times->outside.push_back(gap - times->in_sandbox_ms);
    }
    times->steps.push_back(now);
    times->in_sandbox_ms = 0;
  });
  llm_client::ModelClient client;
  auto cfg = client.config();
  cfg.ollama_base_url = model.base_url();
  cfg.local_enabled = true;
  client.set_config(cfg);
  settings::AppSettings s;
  s.chat_model = "1:stub-model";
  s.native_tools = false;
  s.notifications = false;
  s.announce_secs = 0;
  s.max_steps = kSteps + 5;
  s.verification_cycles = 0;
  s.review_count = 0;
  auto n = agent::begin_run(shared, "run true many times", s.max_steps, "default", "Default", "bench");
  if (!n) return {};
  agent::RunInputs in;
  in.prompt = "run true many times";
  in.settings = s;
  in.project_id = "default";
  in.project_name = "Default";
  in.chat = "bench";
  in.run_number = *n;
  in.agent = shared;
  in.client = client;
  in.services.sandbox = program_port(handle, times);
  std::thread runner([in = std::move(in)]() mutable { agent::task_runner(std::move(in)); });
  runner.join();
  std::lock_guard lock(times->mutex);
  return {times->gaps, times->outside};
}

void BM_ToolStepAgainstTheBareCommand(benchmark::State& state) {
  i18n::set_current_language(i18n::Lang::en);
  sandbox_channel::testing::TestSandbox box;
  sandbox::SandboxHandle handle = sandbox::new_sandbox_handle();
  if (sandbox::run_command(handle, "true", 60).code != 0) {
    state.SkipWithError("the sandbox did not start");
    return;
  }
  testkit::OllamaStub model;
  std::vector<double> steps, outside, bare;
  for (auto _ : state) {
    auto [gaps, rest] = one_run(handle, model);
    if (gaps.size() + 1 < static_cast<std::size_t>(kSteps)) {
      state.SkipWithError(fmt::format("the run ended after {} steps", gaps.size() + 1).c_str());
      return;
    }
    steps.insert(steps.end(), gaps.begin(), gaps.end());
    outside.insert(outside.end(), rest.begin(), rest.end());
    for (int i = 0; i < kSteps; ++i) {
      const auto t0 = Clock::now();
      if (sandbox::run_command(handle, "/bin/true", 10).code != 0) {
        state.SkipWithError("the bare command failed");
        return;
      }
      bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  const double s = median(steps), b = median(bare);
  state.counters["step_median_ms"] = s;
  state.counters["bare_median_ms"] = b;
  state.counters["added_ms"] = s - b;
  // The same within each step: its time less what the sandbox took in it (the model call, the
  // reply's parsing, the checks, the status and events), free of the command's own spread.
  state.counters["outside_sandbox_median_ms"] = median(outside);
}
BENCHMARK(BM_ToolStepAgainstTheBareCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
