// The emergency stop's work in the sandbox, as its answer waits for it: a task's container with a
// loop of its own ends (runtime::end_all_containers), then velk-held ends what the task held, here
// a real desktop session that a task held since it started, so the whole session ends
// (desktop::end_held_work): the X server, the session bus, Xfce's session, window
// manager, panel, desktop and settings daemons, file manager windows and editors, a dozen
// programs and more, on the machine's own system. The goal: at most 0.5 s on a machine at load 30.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
    const std::string programs =
        "export DISPLAY=:7 HOME=/home/velk XDG_RUNTIME_DIR=/tmp/velk-bench-xdg; mkdir -p $XDG_RUNTIME_DIR; "
        "Xvfb :7 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &\n"
        "n=0; until xdotool getdisplaygeometry >/dev/null 2>&1 || [ $n -ge 300 ]; do sleep 0.1; n=$((n+1)); done\n"
        "dbus-launch --exit-with-session sh -c 'xfce4-session & sleep 2; for f in a b c; do thunar /tmp & "
        "mousepad /tmp/velk-bench-$f.txt & done; wait' >/dev/null 2>&1 &\nwait\n";
    (void)::write(session->in, programs.data(), programs.size());
    ::close(session->in);
    // Timed only once the desktop runs: its window manager, panel and desktop and a dozen programs.
    const auto ready = std::chrono::steady_clock::now() + 180s;
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < ready) {
      auto count = velk::sandbox_channel::run(
          "root", "pgrep -x xfwm4 >/dev/null && pgrep -x xfdesktop >/dev/null && pgrep -x mousepad >/dev/null && "
                  "ps -u velk --no-headers | wc -l", 30s);
      up = count && count->code == 0 && std::atoi(count->stdout_text.c_str()) >= 12;
      if (!up) std::this_thread::sleep_for(200ms);
    }
    if (!up) {
      state.SkipWithError("the desktop did not come up");
      return;
    }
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
BENCHMARK(BM_StopEndsTaskAndHeldSession)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3);

}  // namespace
