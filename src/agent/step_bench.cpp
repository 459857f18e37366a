// What one chat-agent tool step adds to the command it runs. A whole run of the real task loop,
// with the program's own timings (RunOptions' defaults), against a scripted model on loopback and
// the real sandbox through its resident runner, bound as the program binds it (sandbox::
// run_command): each model answer asks for `run_command /bin/true step <n>`. The time between two
// finished steps ("step_median_ms") holds the model call, the reply's parsing, the dispatcher's
// checks, the command in the sandbox and the status and events. Beside it the bare command through
// the same runner ("bare_median_ms"): the same program with as many arguments (/bin/true given
// exactly one argument takes it for an option and loads the locale first, about a millisecond that
// is the command's own), run beside each step's own command so both meet the same load (its
// time is taken out of the step's); "added_ms" is the median of the per-step differences
// (goal: at most 5 ms a step). On a busy machine the command's own time spreads widely, so each
// step's time less the sandbox's time in it is reported too ("outside_sandbox_median_ms").
//
// Where the added time goes, per step (medians, ms):
//   "to_model_ms"     from the last step's end to the model's request arriving at the stub (the
//                     run's bookkeeping, the prompt, the request's sending);
//   "to_command_ms"   from the request's arrival to the tool's call into the sandbox (the answer's
//                     way back, its reading and parsing, the checks, the dispatch);
//   "command_over_bare_ms"  the step's own command less the bare one;
//   "after_command_ms" from the command's return to the step's end (its record, the events);
//   "sandbox_runs"    scripts the step ran in the sandbox (1: only its command).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  double in_sandbox_ms = 0;  // since the last finished step: the step's own command
  double bare_ms = 0;        // since the last finished step: the bare command beside it
  std::uint64_t calls = 0;
  // Since the last finished step: when the model was asked, when the tool called into the sandbox
  // and when that call returned, and the scripts run.
  std::optional<Clock::time_point> asked, entered, left;
  double command_ms = 0;
  int runs = 0;
  // Per step: the whole (less the bare command), what was not the sandbox's, and the bare command.
  std::vector<double> gaps, outside, bare;
  // Per step: the stages of the added time.
  std::vector<double> to_model, to_command, command_over_bare, after_command, runs_per_step;
};

// The program's binding of the agent's sandbox port (commands/agent_commands.cpp), without the
// parts a tool step of run_command does not use; the time spent in the sandbox is noted.
agent::SandboxPort program_port(sandbox::SandboxHandle handle, std::shared_ptr<StepTimes> times) {
  agent::SandboxPort p;
  p.run = [handle, times](std::string_view script, std::chrono::seconds limit, std::stop_token) {
    {
      std::lock_guard lock(times->mutex);
      if (!times->entered) times->entered = Clock::now();
      ++times->runs;
    }
    // The bare command beside the step's own, under the same load; before it on one step and after
    // it on the next, as the second of two commands in a row meets the runner still starting its
    // spare shells for the first.
    auto bare = [&] {
      const auto b0 = Clock::now();
      const bool ok = sandbox::run_command(handle, "/bin/true step 0", 10).code == 0;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
      std::lock_guard lock(times->mutex);
      times->bare_ms += ok ? ms : 1e9;  // a failed bare command spoils the step's pair
    };
    bool bare_first;
    {
      std::lock_guard lock(times->mutex);
      bare_first = times->calls++ % 2 == 0;
    }
    if (bare_first) bare();
    const auto t0 = Clock::now();
    sandbox::SandboxOutput out = sandbox::run_command(handle, script, static_cast<std::uint64_t>(limit.count()));
    {
      std::lock_guard lock(times->mutex);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      times->in_sandbox_ms += ms;
      times->command_ms += ms;
    }
    if (!bare_first) bare();
    {
      std::lock_guard lock(times->mutex);
      times->left = Clock::now();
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

// Per step of a run: its time, its time outside the sandbox, and the bare command's time; and
// the stages of the added time.
struct RunTimes {
  std::vector<double> steps, outside, bare;
  std::vector<double> to_model, to_command, command_over_bare, after_command, runs;
};

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// One run of kSteps tool steps and a final answer.
RunTimes one_run(sandbox::SandboxHandle handle, testkit::OllamaStub& model) {
  // Answered as the local model server answers, uncompressed (the stub would otherwise compress
  // for a client that accepts it, a millisecond the real server does not spend).
  auto answer = [](std::string text) {
    testkit::Reply r = testkit::json_reply(testkit::OllamaStub::chat_answer(std::move(text)));
    r.content_type = "application/json; charset=utf-8";
    return r;
  };
  auto times = std::make_shared<StepTimes>();
  // The answers in order; the time each request arrives is noted.
  auto answers = std::make_shared<std::deque<testkit::Reply>>();
  for (int i = 0; i < kSteps; ++i)
    answers->push_back(answer(fmt::format("Thought: step {0}\nAction: run_command\nAction Input: /bin/true step {0}", i)));
  answers->push_back(answer("Thought: done\nFinal Answer: all done"));
  model.on("POST", "/api/chat", [times, answers, answer](const testkit::RecordedRequest&) {
    std::lock_guard lock(times->mutex);
    if (!times->asked) times->asked = Clock::now();
    if (answers->empty()) return answer("Thought: done\nFinal Answer: all done");
    testkit::Reply next = std::move(answers->front());
    answers->pop_front();
    return next;
  });

  agent::AgentShared shared;
  shared.set_emitter([times](std::string_view kind, const nlohmann::json& data) {
    if (kind != "step" || data.value("kind", "") != "action") return;
    std::lock_guard lock(times->mutex);
    const auto now = Clock::now();
    if (!times->steps.empty()) {
      const double gap = std::chrono::duration<double, std::milli>(now - times->steps.back()).count() - times->bare_ms;
      times->gaps.push_back(gap);
      times->outside.push_back(gap - times->in_sandbox_ms);
      times->bare.push_back(times->bare_ms);
      if (times->asked && times->entered && times->left) {
        times->to_model.push_back(ms_between(times->steps.back(), *times->asked));
        times->to_command.push_back(ms_between(*times->asked, *times->entered));
        times->command_over_bare.push_back(times->command_ms - times->bare_ms);
        times->after_command.push_back(ms_between(*times->left, now));
        times->runs_per_step.push_back(times->runs);
      }
    }
    times->steps.push_back(now);
    times->in_sandbox_ms = 0;
    times->bare_ms = 0;
    times->command_ms = 0;
    times->runs = 0;
    times->asked.reset();
    times->entered.reset();
    times->left.reset();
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
  return {times->gaps,     times->outside,           times->bare,          times->to_model,
          times->to_command, times->command_over_bare, times->after_command, times->runs_per_step};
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
  std::vector<double> steps, outside, bare, added, to_model, to_command, command_over_bare, after_command, runs;
  for (auto _ : state) {
    RunTimes run = one_run(handle, model);
    if (run.steps.size() + 1 < static_cast<std::size_t>(kSteps)) {
      state.SkipWithError(fmt::format("the run ended after {} steps", run.steps.size() + 1).c_str());
      return;
    }
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
      if (run.bare[i] >= 1e9) {
        state.SkipWithError("the bare command failed");
        return;
      }
      added.push_back(run.steps[i] - run.bare[i]);
    }
    steps.insert(steps.end(), run.steps.begin(), run.steps.end());
    to_model.insert(to_model.end(), run.to_model.begin(), run.to_model.end());
    to_command.insert(to_command.end(), run.to_command.begin(), run.to_command.end());
    command_over_bare.insert(command_over_bare.end(), run.command_over_bare.begin(), run.command_over_bare.end());
    after_command.insert(after_command.end(), run.after_command.begin(), run.after_command.end());
    runs.insert(runs.end(), run.runs.begin(), run.runs.end());
    outside.insert(outside.end(), run.outside.begin(), run.outside.end());
    bare.insert(bare.end(), run.bare.begin(), run.bare.end());
  }
  state.counters["step_median_ms"] = median(steps);
  state.counters["bare_median_ms"] = median(bare);
  state.counters["added_ms"] = median(added);
  // The same within each step: its time less what the sandbox took in it (the model call, the
  // reply's parsing, the checks, the status and events), free of the command's own spread.
  state.counters["outside_sandbox_median_ms"] = median(outside);
  state.counters["to_model_ms"] = median(to_model);
  state.counters["to_command_ms"] = median(to_command);
  state.counters["command_over_bare_ms"] = median(command_over_bare);
  state.counters["after_command_ms"] = median(after_command);
  state.counters["sandbox_runs"] = median(runs);
}
BENCHMARK(BM_ToolStepAgainstTheBareCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
