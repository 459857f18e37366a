// What a project's git settings add to a turn's start with the real sandbox: the guard's look at
// the project (its binds made once, then only checked) and the turn's own container, whose mount
// namespace copies the binds, up to its first command (one git call that reads the settings). A plain repository against one with 80
// submodules (each with its repository's settings, hooks and work tree bound). BM_TurnStartToFirstCommand
// is the whole of it, the project's context and a first git command under the guard included
// (goal: 80 submodules within 20 ms of a plain repository); BM_GuardLook, BM_TurnContainer,
// BM_ProjectContext and BM_GuardedCommand (after a context has looked) are its parts, and
// BM_SubmoduleProof and BM_ContextStatus the context's own look at the submodules. The turn
// also saves a checkpoint before its prompt: BM_Checkpoint, a snapshot of an unchanged project.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "code/agent/prompt.hpp"
#include "code/agent/test_support.hpp"
#include "code/mod/project.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/submodules.hpp"
#include "code/snapshot/snapshot.hpp"
#include "helpers/unicode.hpp"
#include "runtime/container.hpp"

namespace {

using namespace velk;

struct Projects {
  code::agent::testing::SandboxBox box;
  bool ready = false;
  std::string error;
  Projects() {
    if (!box.start()) {
      error = "no sandbox on this machine";
      return;
    }
    // The user's own repositories, made where the settings are writable.
    const auto made = box.sandbox->run_git_writable(
        "set -e; cd /home/velk/code 2>/dev/null || { mkdir -p /home/velk/code; cd /home/velk/code; }\n"
        "git init -q -b main plain && git -C plain -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m one\n"
        "git init -q -b main src && git -C src -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m s\n"
        "git init -q -b main subs && cd subs && for i in $(seq 80); do git -c protocol.file.allow=always submodule add -q "
        "../src m/s$i; done && git -c user.email=a@b.c -c user.name=a commit -qm subs\n",
        600, {});
    if (made.code != 0) {
      error = "the repositories could not be made: " + made.err;
      return;
    }
    for (const char* p : {"/home/velk/code/plain", "/home/velk/code/subs"}) {
      if (auto kept = box.sandbox->keep_git_settings(p); !kept) {
        error = "the settings could not be kept: " + kept.error();
        return;
      }
    }
    // A project is measured as a turn finds it: nothing changed below its modules folder in the last
    // seconds (the guard keeps no look of stamps younger than 3 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (box.sandbox->run("find /home/velk/code/subs/.git/modules -cmin -0.06 | head -1", 30).out != "" &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ready = true;
  }
};

Projects& projects() {
  static Projects p;
  return p;
}

void BM_TurnStartGitSettings(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string project = state.range(0) == 0 ? "/home/velk/code/plain" : "/home/velk/code/subs";
  for (auto _ : state) {
    if (auto kept = p.box.sandbox->keep_git_settings(project, false); !kept) {
      state.SkipWithError(kept.error().c_str());
      return;
    }
    auto box = runtime::Container::make("bench");
    {
      runtime::ContainerScope inside(box);
      const auto out = p.box.sandbox->run("cd " + project + " && git rev-parse --git-dir", 60);
      if (out.code != 0) {
        state.SkipWithError(out.err.c_str());
        return;
      }
    }
    state.PauseTiming();
    (void)box->end();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_TurnStartGitSettings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The guard's look alone: what a turn of that project waits for before its first command.
void BM_GuardLook(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string project = state.range(0) == 0 ? "/home/velk/code/plain" : "/home/velk/code/subs";
  for (auto _ : state) {
    if (auto kept = p.box.sandbox->keep_git_settings(project, false); !kept) {
      state.SkipWithError(kept.error().c_str());
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_GuardLook)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

std::string project_of(const benchmark::State& state) {
  return state.range(0) == 0 ? "/home/velk/code/plain" : "/home/velk/code/subs";
}

// The project's context as a turn reads it (the guard's look it proves kept for the turn's commands).
bool looked(code::Sandbox& sandbox, const std::string& project) {
  return code::agent::read_project_context(sandbox, project, false).git.find("branch: main") != std::string::npos;
}

// What every turn runs in the project before the model's first command: the project's context
// (instruction files, git state, the tree).
void BM_ProjectContext(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!looked(*p.box.sandbox, project_of(state))) {
      state.SkipWithError("the project's context shows no git state");
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_ProjectContext)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The proof that the submodules' commits have not moved, as the context and the checkpoint make it:
// the index's listing and the reading of each submodule's git folder.
void BM_SubmoduleProof(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string script = "cd " + project_of(state) + "\n" + code::unmoved_submodules_lines() +
                             "git ls-files -s | velk_msame | wc -l\n";
  for (auto _ : state) {
    const auto out = p.box.sandbox->run(script, 60);
    if (out.code != 0 || helpers::trim(out.out) != (state.range(0) == 0 ? "0" : "80")) {
      state.SkipWithError(("the proof did not find every submodule unmoved: " + out.out + out.err).c_str());
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_SubmoduleProof)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The context's changed paths: the proof, the look at what is staged and git's status of the rest.
void BM_ContextStatus(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string script = "cd " + project_of(state) + "\n" + code::unmoved_submodules_lines() + code::submodule_status_function_lines() +
                             "velk_mstatus\n";
  for (auto _ : state) {
    const auto out = p.box.sandbox->run(script, 60);
    if (out.code != 0 || out.out != "") {
      state.SkipWithError(("the status of an unchanged project was not empty: " + out.out + out.err).c_str());
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_ContextStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// A first read-only git command as the shell runs it, behind the guard's settings (one that does
// not itself look at the submodules).
void BM_GuardedCommand(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  if (!looked(*p.box.sandbox, project_of(state))) {
    state.SkipWithError("the project's context shows no git state");
    return;
  }
  const std::string script = "cd " + project_of(state) + "\n" + code::git_guard_lines({}, true) + "git rev-parse --git-dir\n";
  for (auto _ : state) {
    const auto out = p.box.sandbox->run(script, 60);
    if (out.code != 0) {
      state.SkipWithError(out.err.c_str());
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_GuardedCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The turn's container alone up to a first command that starts no git: its mount namespace copies
// the sandbox's binds, the submodules' among them.
void BM_TurnContainer(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string first = "cd " + project_of(state) + " && true";
  for (auto _ : state) {
    auto box = runtime::Container::make("bench");
    {
      runtime::ContainerScope inside(box);
      const auto out = p.box.sandbox->run(first, 60);
      if (out.code != 0) {
        state.SkipWithError(out.err.c_str());
        return;
      }
    }
    state.PauseTiming();
    (void)box->end();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_TurnContainer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The whole start: the guard's look, the turn's container, the project's context and the first
// command.
void BM_TurnStartToFirstCommand(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string project = project_of(state);
  const std::string first_line = "cd " + project + "\n";
  for (auto _ : state) {
    if (auto kept = p.box.sandbox->keep_git_settings(project, false); !kept) {
      state.SkipWithError(kept.error().c_str());
      return;
    }
    auto box = runtime::Container::make("bench");
    {
      runtime::ContainerScope inside(box);
      if (!looked(*p.box.sandbox, project)) {
        state.SkipWithError("the project's context shows no git state");
        return;
      }
      // The first command's guard is made after the context, as the turn's shell makes it.
      const auto out = p.box.sandbox->run(first_line + code::git_guard_lines({}, true) + "git rev-parse --git-dir\n", 60);
      if (out.code != 0) {
        state.SkipWithError(out.err.c_str());
        return;
      }
    }
    state.PauseTiming();
    (void)box->end();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_TurnStartToFirstCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The checkpoint a turn saves at its start: a snapshot of the project, unchanged since the last.
void BM_Checkpoint(benchmark::State& state) {
  Projects& p = projects();
  if (!p.ready) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string project = project_of(state);
  if (!code::snapshot::take_snapshot(*p.box.sandbox, project)) {
    state.SkipWithError("no snapshot");
    return;
  }
  for (auto _ : state) {
    if (!code::snapshot::take_snapshot(*p.box.sandbox, project)) {
      state.SkipWithError("no snapshot");
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "plain repository" : "80 submodules");
}
BENCHMARK(BM_Checkpoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
