// How long a code turn takes to ask its model in the running program, in a project folder of
// 100,000 files against one of 100: build/velk-testing started headless with a home of its own,
// its paid route pointed at a scripted stub on loopback, each turn sent over the bridge ("send")
// and timed until the stub takes the model's request. Between two turns a few files change (two
// edited, one added), as a user's or the agent's work leaves them. "first_ms" is each folder's first
// turn (its first checkpoint records every file); "later_ms" the median of the later turns; goal:
// "later_added_ms", big minus small, at most 1,000 ms. VELK_BENCH_FILES sets the big folder's file
// count, VELK_BENCH_TURNS the later turns (default 5), VELK_BENCH_PROGRAM another build to measure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process/code/program_fixture.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class Program : public velk::code::agent::testing::CodeProgramFixture {
 public:
  void TestBody() override {}
  ~Program() override { TearDown(); }

  bool start(const std::string& folder, int files) {
    folder_ = folder;
    model_.on("POST", velk::testkit::OpenAiStub::kPath, [this](const velk::testkit::RecordedRequest&) {
      asked_.store(Clock::now().time_since_epoch().count());
      return velk::testkit::stream_text({"Done."});
    });
    const char* other = std::getenv("VELK_BENCH_PROGRAM");
    if (!launch(other != nullptr && *other != '\0' ? other : VELK_BINARY, "velk-code-turn-bench")) return false;
    code("create_folder", {{"name", folder}, {"git", false}});
    const fs::path root = in_sandbox("code/" + folder);
    // Folders of 100 files, two levels deep, each file a small source text.
    for (int i = 0; i < files; ++i) {
      const fs::path dir = root / ("pkg" + std::to_string(i / 10'000)) / ("mod" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream out(dir / ("f" + std::to_string(i % 100) + ".c"), std::ios::binary);
      out << "// file " << i << "\n";
      for (int line = 0; line < 30; ++line) out << "int v" << i << "_" << line << " = " << line << ";\n";
    }
    open_session(folder, "auto");
    return !id_.empty();
  }

  // One turn: the time from its start to the model's request, in ms; negative when it failed.
  double turn(int n) {
    asked_.store(0);
    const auto sent = Clock::now();
    json answer = code("send", {{"id", id_}, {"prompt", "Look at change " + std::to_string(n)}});
    if (!answer.is_object()) return -1;
    if (!velk::app::testing::wait_until([&] { return asked_.load() != 0; }, std::chrono::seconds(300),
                                        std::chrono::milliseconds(1)))
      return -1;
    const Clock::time_point at{Clock::duration(asked_.load())};
    const double ms = std::chrono::duration<double, std::milli>(at - sent).count();
    const bool ended = velk::app::testing::wait_until([&] { return status() == "idle"; }, std::chrono::seconds(300),
                                                      std::chrono::milliseconds(5));
    return ended ? ms : -1;
  }

  // What a turn's work leaves: two files edited, one added.
  void change(int n) {
    const fs::path root = in_sandbox("code/" + folder_);
    std::ofstream(root / "pkg0" / "mod0" / "f1.c", std::ios::app) << "int changed" << n << ";\n";
    std::ofstream(root / "pkg0" / "mod0" / "f2.c", std::ios::app) << "int changed" << n << ";\n";
    std::ofstream(root / ("new" + std::to_string(n) + ".c")) << "int added" << n << ";\n";
  }

 private:
  std::string folder_;
  std::atomic<Clock::rep> asked_{0};
};

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int env_count(const char* name, int fallback) {
  const char* n = std::getenv(name);
  const int v = n != nullptr ? std::atoi(n) : 0;
  return v > 0 ? v : fallback;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void BM_CodeTurnToModel(benchmark::State& state) {
  const int big_files = env_count("VELK_BENCH_FILES", 100'000);
  for (auto _ : state) {
    Program small, big;
    if (!small.start("small", 100) || !big.start("big", big_files)) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    const double load_before = load_average();
    const double small_first = small.turn(0), big_first = big.turn(0);
    if (small_first < 0 || big_first < 0) {
      state.SkipWithError("a first turn did not reach the model");
      return;
    }
    std::vector<double> small_later, big_later;
    // Taken in turns, so both meet the same load.
    for (int i = 1; i <= env_count("VELK_BENCH_TURNS", 5); ++i) {
      small.change(i);
      big.change(i);
      const double a = small.turn(i), b = big.turn(i);
      if (a < 0 || b < 0) {
        state.SkipWithError("a turn did not reach the model");
        return;
      }
      small_later.push_back(a);
      big_later.push_back(b);
    }
    state.counters["files"] = big_files;
    state.counters["small_first_ms"] = small_first;
    state.counters["big_first_ms"] = big_first;
    state.counters["small_later_ms"] = median(small_later);
    state.counters["big_later_ms"] = median(big_later);
    state.counters["big_later_max_ms"] = *std::max_element(big_later.begin(), big_later.end());
    state.counters["later_added_ms"] = median(big_later) - median(small_later);
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_CodeTurnToModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The start of a turn in a git project with 80 submodules against a plain one, through the running
// program: from the send to the model's first request ("to_model"), and on to its second, which
// comes once the first command the model asked for has run and been answered ("to_first_command"):
// a git command that reads the settings but not the submodules themselves (what "git status"
// spends in 80 submodules is git's own). Turns are taken in pairs, the two projects' in turn, so
// both meet the same load; VELK_BENCH_TURNS sets the pairs (default 15). Goal:
// "first_command_added_ms" at most 20.
class GitProgram : public velk::code::agent::testing::CodeProgramFixture {
 public:
  void TestBody() override {}
  ~GitProgram() override { TearDown(); }

  bool start() {
    model_.on("POST", velk::testkit::OpenAiStub::kPath, [this](const velk::testkit::RecordedRequest&) {
      const auto now = Clock::now().time_since_epoch().count();
      // Each turn's first request asks for the command; its second ends the turn.
      if (asked_.load() == 0) {
        asked_.store(now);
        return velk::testkit::sse_reply({velk::testkit::tool_call_delta(0, "bash", R"({"command":"git log -1 --format=%s"})"),
                                         velk::testkit::finish_event("tool_calls")});
      }
      answered_.store(now);
      return velk::testkit::stream_text({"Done."});
    });
    const char* other = std::getenv("VELK_BENCH_PROGRAM");
    if (!launch(other != nullptr && *other != '\0' ? other : VELK_BINARY, "velk-code-start-bench")) return false;
    // The repositories are made in the sandbox's home from outside, as a clone of the user's would
    // leave them: one submodule source, a plain project and one with 80 submodules.
    const fs::path code = in_sandbox("code");
    fs::create_directories(code);
    const std::string git = "git -c user.email=a@b.c -c user.name=a -c init.defaultBranch=main -c protocol.file.allow=always";
    const std::string made = "cd '" + code.string() + "' && " + git + " init -q src && " + git +
                             " -C src commit -q --allow-empty -m s && " + git + " init -q plain && " + git +
                             " -C plain commit -q --allow-empty -m p && " + git + " init -q subs && cd subs && for i in $(seq 80); do " +
                             git + " submodule add -q ../src m/s$i || exit 1; done && " + git + " commit -qm subs && " +
                             // The sandbox's user owns them, as it owns its home (git there reads no
                             // repository of another owner).
                             "chown -R --reference='" + in_sandbox("").string() + "' '" + code.string() + "'";
    if (std::system(made.c_str()) != 0) return false;
    for (const char* folder : {"plain", "subs"}) {
      open_session(folder, "auto");
      if (id_.empty()) return false;
      ids_[folder] = id_;
    }
    return true;
  }

  struct Start {
    double to_model_ms = -1, to_first_command_ms = -1;
  };
  // Both projects' first turns showed the model their branch, and no command of git failed.
  bool saw_git() const {
    int shown = 0;
    for (const auto& request : model_.chat_requests()) {
      const std::string body = request.body;
      if (body.find("branch: main") != std::string::npos) ++shown;
      if (body.find("fatal:") != std::string::npos) return false;
    }
    return shown >= 2;
  }

  Start turn(const std::string& folder, int n) {
    asked_.store(0);
    answered_.store(0);
    Start out;
    const auto sent = Clock::now();
    json answer = code("send", {{"id", ids_[folder]}, {"prompt", "Look at change " + std::to_string(n)}});
    if (!answer.is_object()) return out;
    if (!velk::app::testing::wait_until([&] { return answered_.load() != 0; }, std::chrono::seconds(300),
                                        std::chrono::milliseconds(1)))
      return out;
    id_ = ids_[folder];
    if (!velk::app::testing::wait_until([&] { return status() == "idle"; }, std::chrono::seconds(300),
                                        std::chrono::milliseconds(5)))
      return out;
    const auto ms = [&](Clock::rep at) {
      return std::chrono::duration<double, std::milli>(Clock::time_point{Clock::duration(at)} - sent).count();
    };
    out.to_model_ms = ms(asked_.load());
    out.to_first_command_ms = ms(answered_.load());
    return out;
  }

 private:
  std::map<std::string, std::string> ids_;
  std::atomic<Clock::rep> asked_{0}, answered_{0};
};

void BM_CodeTurnStartSubmodules(benchmark::State& state) {
  for (auto _ : state) {
    GitProgram program;
    if (!program.start()) {
      state.SkipWithError("the program or the repositories did not start (build the target velk-testing first)");
      return;
    }
    // A first turn each: the sandbox's first look at each project is not what later turns cost.
    if (program.turn("plain", 0).to_first_command_ms < 0 || program.turn("subs", 0).to_first_command_ms < 0) {
      state.SkipWithError("a first turn did not reach its command");
      return;
    }
    // git reads both projects in the sandbox: the model was shown each one's branch, and the
    // command ran without git's refusal.
    if (!program.saw_git()) {
      state.SkipWithError("the model was not shown both projects' git state");
      return;
    }
    const double load_before = load_average();
    std::vector<double> plain_model, subs_model, plain_command, subs_command;
    for (int i = 1; i <= env_count("VELK_BENCH_TURNS", 15); ++i) {
      const auto a = program.turn("plain", i), b = program.turn("subs", i);
      if (a.to_first_command_ms < 0 || b.to_first_command_ms < 0) {
        state.SkipWithError("a turn did not reach its command");
        return;
      }
      plain_model.push_back(a.to_model_ms);
      subs_model.push_back(b.to_model_ms);
      plain_command.push_back(a.to_first_command_ms);
      subs_command.push_back(b.to_first_command_ms);
    }
    state.counters["plain_to_model_ms"] = median(plain_model);
    state.counters["subs_to_model_ms"] = median(subs_model);
    state.counters["plain_to_first_command_ms"] = median(plain_command);
    state.counters["subs_to_first_command_ms"] = median(subs_command);
    state.counters["first_command_added_ms"] = median(subs_command) - median(plain_command);
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_CodeTurnStartSubmodules)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
