// The same program, /bin/true, three ways, side by side: started by the resident runner of a
// running sandbox, as a fresh bubblewrap sandbox of its own, and spawned on the host. Like with
// like: the runner starts the program itself, as the host spawn does (not the shell's built-in
// `true`). The goal: the runner's median at most 1.5 times the host spawn's. On a busy machine
// runs one after the other see different loads, so the paired run alternates the runner and the
// host spawn and reports both medians and their ratio ("ratio").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/process.hpp"

namespace {
using namespace std::chrono_literals;

// One sandbox for the whole run, on a data folder of its own.
struct Fixture {
  std::filesystem::path dir;
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    velk::runtime::linux_sandbox::Options o;
    o.data_dir = dir;
    o.network = false;
    velk::runtime::linux_sandbox::configure(o);
  }
  ~Fixture() {
    velk::sandbox_channel::reset();
    velk::runtime::linux_sandbox::stop(true);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_or_skip(benchmark::State& state, const std::function<bool()>& once) {
  if (!once()) {  // the first run starts what it needs
    state.SkipWithError("could not run");
    return;
  }
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("a run failed");
      break;
    }
  }
}

void BM_RunnerTrue(benchmark::State& state) {
  fixture();
  const char* user = state.range(0) == 0 ? "velk" : "root";
  run_or_skip(state, [user] {
    auto out = velk::sandbox_channel::run(user, "/bin/true", 10s);
    return out && out->code == 0;
  });
}
BENCHMARK(BM_RunnerTrue)->Arg(0)->Arg(1)->ArgName("root")->Unit(benchmark::kMillisecond)->Repetitions(3);

// The same through the runner of a task's container, which starts each script itself (no shells
// started ahead), as every command of a chat task or a code turn goes.
void BM_ContainerTrue(benchmark::State& state) {
  fixture();
  const char* user = state.range(0) == 0 ? "velk" : "root";
  auto task = velk::runtime::Container::make("bench");
  velk::runtime::ContainerScope inside(task);
  run_or_skip(state, [user] {
    auto out = velk::sandbox_channel::run(user, "true", 10s);
    return out && out->code == 0;
  });
}
BENCHMARK(BM_ContainerTrue)->Arg(0)->Arg(1)->ArgName("root")->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_FreshBwrapTrue(benchmark::State& state) {
  velk::util::Command c{"bwrap",
                        {"--unshare-all", "--die-with-parent", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin",
                         "/bin", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--proc", "/proc",
                         "--dev", "/dev", "--tmpfs", "/tmp", "true"},
                        {},
                        {}};
  run_or_skip(state, [&c] {
    auto out = velk::util::run_with_timeout(c, std::nullopt, 10s);
    return out && out->code == 0;
  });
}
BENCHMARK(BM_FreshBwrapTrue)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_HostTrue(benchmark::State& state) {
  velk::util::Command c{"/bin/true", {}, {}, {}};
  run_or_skip(state, [&c] {
    auto out = velk::util::run_with_timeout(c, std::nullopt, 10s);
    return out && out->code == 0;
  });
}
BENCHMARK(BM_HostTrue)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Runner (as velk or root) and host spawn one after the other, many pairs.
void BM_RunnerVsHostPaired(benchmark::State& state) {
  fixture();
  const char* user = state.range(0) == 0 ? "velk" : "root";
  velk::util::Command host{"/bin/true", {}, {}, {}};
  auto runner_once = [user] {
    auto out = velk::sandbox_channel::run(user, "/bin/true", 10s);
    return out && out->code == 0;
  };
  auto host_once = [&host] {
    auto out = velk::util::run_with_timeout(host, std::nullopt, 10s);
    return out && out->code == 0;
  };
  if (!runner_once() || !host_once()) {
    state.SkipWithError("could not run");
    return;
  }
  std::vector<double> runner_ms, host_ms;
  auto timed = [](const std::function<bool()>& once, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = once();
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  for (auto _ : state) {
    if (!timed(runner_once, runner_ms) || !timed(host_once, host_ms)) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double r = median(runner_ms), h = median(host_ms);
  state.counters["runner_ms"] = r;
  state.counters["host_ms"] = h;
  state.counters["ratio"] = h > 0 ? r / h : 0;
}
BENCHMARK(BM_RunnerVsHostPaired)->Arg(0)->Arg(1)->ArgName("root")->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
