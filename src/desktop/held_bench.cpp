// The emergency stop's work in the sandbox, as its answer waits for it: a task's container with a
// loop of its own ends (runtime::end_all_containers), then velk-held ends what the task held, here
// a desktop session script with a dozen programs that a task held since it started, so the whole
// session ends (desktop::end_held_work). The goal: at most 0.5 s on a machine at load 30.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>

#include "desktop/held.hpp"
#include "desktop/scripts.hpp"
#include "runtime/child_process.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/test_sandbox.hpp"

namespace {
using namespace std::chrono_literals;

// One sandbox for the whole run, with velk-held and the task group.
struct Fixture {
  velk::sandbox_channel::testing::TestSandbox box;
  bool ready = false;
  Fixture() {
    auto setup = velk::sandbox_channel::run(
        "root",
        std::string("getent group velk-task >/dev/null 2>&1 || groupadd -g 31338 velk-task; mkdir -p /usr/local/lib/velk\n") +
            velk::desktop::install_line(velk::desktop::kHeldProgram, velk::desktop::asset("velk-held.py")) + "\n",
        60s);
    ready = setup && setup->code == 0;
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StopEndsTaskAndHeldSession(benchmark::State& state) {
  if (!fixture().ready) {
    state.SkipWithError("no sandbox with velk-held");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The session script, entered from outside as the desktop starts it, with its programs.
    velk::runtime::SpawnOptions o;
    o.pipe_stdin = true;
    auto session = velk::runtime::spawn(
        velk::runtime::sandbox_command("velk", {"/bin/sh", "-s", velk::desktop::kSessionScriptName}), o);
    if (!session) {
      state.SkipWithError("the session script did not start");
      return;
    }
    const std::string programs = "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do sleep 1000 & done; wait\n";
    (void)::write(session->in, programs.data(), programs.size());
    ::close(session->in);
    auto task = velk::runtime::Container::make("bench");
    {
      velk::runtime::ContainerScope inside(task);
      (void)velk::sandbox_channel::run("velk", "sh -c 'while :; do sleep 0.2; done' >/dev/null 2>&1 & echo ok", 30s);
    }
    velk::desktop::take_desktop();
    state.ResumeTiming();
    const auto ended = velk::runtime::end_all_containers();
    const auto held = velk::desktop::end_held_work();
    state.PauseTiming();
    if (ended.survivors != 0 || held.survivors != 0 || !held.session) state.SkipWithError("something survived");
    task.reset();
    (void)velk::runtime::wait_child(session->pid, 10000);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StopEndsTaskAndHeldSession)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

}  // namespace
