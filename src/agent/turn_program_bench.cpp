// How long a chat turn takes to ask its model in the running program: build/velk-testing started
// headless with a home of its own, its models pointed at a scripted stub on loopback. Each turn
// is sent over the bridge (start_agent_task, a short task that needs no tool) and timed until the
// stub's handler takes the model's request; the turn's answer then comes and the next turn starts
// once the first has ended. One program runs with the real sandbox (bubblewrap, its runner, the
// task's container), one with the sandbox switched off (VELK_TEST_NO_SANDBOX); "added_ms" is the
// difference of their medians (goal: at most 50 ms on a quiet machine). The first turn of each
// program is not counted (the sandbox's own start). VELK_BENCH_PROGRAM names another build to
// measure instead; VELK_BENCH_TURNS the number of turns counted (default 15).
//
// BM_FirstTurnsAfterStart times the first five turns of a fresh program each (the first one
// included) against the sandbox switched off: "worst_added_ms" is the largest difference of a
// turn with its counterpart (goal: none above 50 ms). BM_TurnWithMcpServerDown times turns of
// programs whose sandbox user configured an MCP server that cannot be reached, one at an address
// that refuses connections and one program that never answers its handshake, against a program
// with none configured, all with the real sandbox: "worst_added_ms" is the largest difference of
// a turn with the same turn of the program without servers, from the first turn on (goal: at most
// 50 ms; the sandbox's own start, which the program without servers meets in its first turn, may
// fall on a later turn of the other, whose server's start began it: "total_added_ms" is the sum of
// the differences); "named_truly" is 1 when every turn's prompt named the server as starting or,
// once its start had failed, as failed. BM_CallToMcpServerDown times turns whose model calls a tool of a
// server that is down (an address that refuses connections, a program that exits at once) from the
// turn's start to the model's second request, against the same call in a program without servers
// (answered "Unknown MCP server"): "first_added_ms" is the first turn, which meets the server's
// first start, "worst_added_ms" the largest difference of the later turns, when the server is
// known to be down (goal: at most 50 ms). BM_CodeCallBesideStartingMcpServers times the MCP calls
// of code turns to a ready server (the reference server from npm, as the process tests run it)
// while beside it one server never answers its handshake and one is an `npx -y` package without a
// registry to reach, both still starting: each call from the model's request that makes it to the
// request that brings its answer, four turns of three calls; "worst_call_ms" the slowest (goal: at
// most 1,000 ms), "load" the one-minute load meanwhile.
// BM_TurnWithFullHome times chat turns 3 s apart with 100,000 files in the sandbox home against an
// empty one (goal: at most 10 ms added).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/code/program_fixture.hpp"
#include "process/stub_model_fixture.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace testing = velk::app::testing;

class Program : public testing::StubModelProgram {
 public:
  void TestBody() override {}

  // Fills the memory vault's task notes folder (made by the first turn) up to `count` notes, as
  // that many earlier tasks leave it; false when there is no such folder.
  bool fill_task_notes(int count) {
    std::filesystem::path folder;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec); !ec && it != decltype(it){}; it.increment(ec))
      if (it->is_directory() && it->path().filename() == "20 Aufgaben") {
        folder = it->path();
        break;
      }
    if (folder.empty()) return false;
    int have = 0;
    for (const auto& f : std::filesystem::directory_iterator(folder))
      if (f.path().extension() == ".md") ++have;
    for (int i = have; i < count; ++i) {
      std::ofstream(folder / ("2026-01-01 " + std::to_string(1000 + i % 1000) + " Task " + std::to_string(i) + ".md"))
          << "---\ntype: aufgabe\nstatus: erledigt\nerstellt: \"2026-01-01T10:00:00+00:00\"\nmodell: \"stub-model\"\n"
             "projekt: \"default\"\ntags: [velk/aufgabe]\n---\n# Task "
          << i << "\n\n## Ziel\nLook up the prices of shop number " << i
          << " and write them into the table\n\n## Verlauf\n1. Thought: read the page\n1. Action: fetch\n\n"
             "## Ergebnis\nThe table has the prices.\n\n## Prüfung\n–\n\n## Lektionen\nKeine neuen Lektionen.\n";
    }
    return true;
  }

  // `mcp_json`: the sandbox user's MCP file (~/.velk-code/mcp.json), written before the start;
  // `files`: that many small files in a code folder of the sandbox home (/home/velk/code/big).
  bool start(bool sandbox, const std::string& mcp_json = "", int files = 0) {
    make_home_without_cloud(sandbox ? "velk-turn-bench" : "velk-turn-bench-off");
    if (home_.empty()) return false;
    if (!sandbox) env_.push_back("VELK_TEST_NO_SANDBOX=1");
    const auto sandbox_home = home_ / ".velk" / "sandbox" / "home" / "velk";
    if (!mcp_json.empty()) {
      const auto file = sandbox_home / ".velk-code" / "mcp.json";
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << mcp_json;
    }
    for (int i = 0; i < files; ++i) {
      const auto folder = sandbox_home / "code" / "big" / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) std::filesystem::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i % 1000) + ".txt"), std::ios::binary) << "line " << i << "\n";
    }
    model_.on("POST", "/api/chat", [this](const velk::testkit::RecordedRequest& r) {
      const auto now = Clock::now().time_since_epoch().count();
      // A turn whose first step calls a tool: its answer comes as the second request, its last
      // message the call's observation.
      const json messages = r.json().value("messages", json::array());
      const std::string last = messages.empty() ? std::string() : messages.back().value("content", "");
      const bool answered = last.find("Unknown MCP server") != std::string::npos ||
                            last.find("down: not connected") != std::string::npos;
      if (calls.load() && !answered) {
        asked.store(now);
        return velk::testkit::json_reply(velk::testkit::OllamaStub::chat_answer(
            "Thought: ask the server\nAction: mcp\nAction Input: " + call));
      }
      (calls.load() ? answer_asked : asked).store(now);
      return velk::testkit::json_reply(velk::testkit::OllamaStub::chat_answer("Thought: easy\nFinal Answer: fine"));
    });
    const char* other = std::getenv("VELK_BENCH_PROGRAM");
    const std::string program = other != nullptr && *other != '\0' ? other : VELK_BINARY;
    if (spawn({program, "--headless"}, env_, stdout_path()) <= 0) return false;
    auto found = page_address(0);
    if (!found) return false;
    page = *found;
    testing::use_stub_model(page, model_.base_url(), "1:stub-model");
    return true;
  }
  ~Program() override { TearDown(); }

  // One turn: the time from its start to the model's request (with `call`, to the request that
  // brings the call's answer), in ms; negative when it failed.
  double turn(int n) {
    asked.store(0);
    answer_asked.store(0);
    std::atomic<Clock::rep>& until = calls.load() ? answer_asked : asked;
    json task{{"prompt", "Say hello number " + std::to_string(n)}, {"chat", "bench"}};
    // The call runs without the user's confirmation.
    if (calls.load()) task["allowAll"] = true;
    const auto sent = Clock::now();
    auto res = testing::post(page, "/invoke/start_agent_task", task);
    if (!res || res->status != 200) return -1;
    if (!testing::wait_until([&] { return until.load() != 0; }, std::chrono::seconds(120), std::chrono::milliseconds(1)))
      return -1;
    const Clock::time_point at{Clock::duration(until.load())};
    const double ms = std::chrono::duration<double, std::milli>(at - sent).count();
    const bool ended = testing::wait_until(
        [&] { return testing::invoke(page, "get_agent_state")["status"] == "completed"; }, std::chrono::seconds(120),
        std::chrono::milliseconds(5));
    return ended ? ms : -1;
  }

  // The system prompt of the latest request the model got.
  std::string last_request() {
    auto requests = model_.chat_requests();
    return requests.empty() ? std::string() : requests.back().body;
  }

  testing::Page page;
  std::string call;  // the mcp tool's input the model's first step gives (set before the start)
  std::atomic<bool> calls{false};  // whether the turns' first steps call it
  std::atomic<Clock::rep> asked{0}, answer_asked{0};
};

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int turns() {
  const char* n = std::getenv("VELK_BENCH_TURNS");
  const int v = n != nullptr ? std::atoi(n) : 0;
  return v > 0 ? v : 15;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void BM_TurnToModel(benchmark::State& state) {
  for (auto _ : state) {
    Program on, off;
    if (!on.start(true) || !off.start(false)) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    // The first turn of each starts what later turns find running.
    if (on.turn(0) < 0 || off.turn(0) < 0) {
      state.SkipWithError("a first turn did not reach the model");
      return;
    }
    std::vector<double> with, without;
    const double load_before = load_average();
    // Taken in turns, so both meet the same load.
    for (int i = 1; i <= turns(); ++i) {
      const double a = on.turn(i), b = off.turn(i);
      if (a < 0 || b < 0) {
        state.SkipWithError("a turn did not reach the model");
        return;
      }
      with.push_back(a);
      without.push_back(b);
    }
    state.counters["sandbox_median_ms"] = median(with);
    state.counters["sandbox_max_ms"] = *std::max_element(with.begin(), with.end());
    state.counters["no_sandbox_median_ms"] = median(without);
    state.counters["added_ms"] = median(with) - median(without);
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_TurnToModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FirstTurnsAfterStart(benchmark::State& state) {
  for (auto _ : state) {
    Program on, off;
    if (!on.start(true) || !off.start(false)) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    const double load_before = load_average();
    double worst = -1e9;
    for (int i = 0; i < 5; ++i) {
      const double a = on.turn(i), b = off.turn(i);
      if (a < 0 || b < 0) {
        state.SkipWithError("a turn did not reach the model");
        return;
      }
      state.counters["turn" + std::to_string(i + 1) + "_ms"] = a;
      state.counters["turn" + std::to_string(i + 1) + "_off_ms"] = b;
      worst = std::max(worst, a - b);
    }
    state.counters["worst_added_ms"] = worst;
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_FirstTurnsAfterStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// arg 0: a server at an address that refuses connections; 1: a program that never answers.
void BM_TurnWithMcpServerDown(benchmark::State& state) {
  const bool silent = state.range(0) == 1;
  const std::string name = silent ? "silent" : "down";
  const std::string file = silent ? R"({"mcpServers":{"silent":{"command":"sleep","args":["100000"]}}})"
                                  : R"({"mcpServers":{"down":{"url":"http://127.0.0.1:9/mcp"}}})";
  state.SetLabel(silent ? "stdio server that never answers" : "address that refuses connections");
  for (auto _ : state) {
    Program none, with;
    if (!none.start(true) || !with.start(true, file)) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    const double load_before = load_average();
    double worst = -1e9, first = 0, total = 0;
    bool named = true;
    for (int i = 0; i <= std::min(turns(), 8); ++i) {
      const double a = none.turn(i), b = with.turn(i);
      if (a < 0 || b < 0) {
        state.SkipWithError("a turn did not reach the model");
        return;
      }
      if (i == 0) first = b - a;
      worst = std::max(worst, b - a);
      total += b - a;
      const std::string prompt = with.last_request();
      named = named && (prompt.find("- " + name + " (starting)") != std::string::npos ||
                        prompt.find("- " + name + " (failed: ") != std::string::npos);
    }
    state.counters["first_added_ms"] = first;
    state.counters["worst_added_ms"] = worst;
    state.counters["total_added_ms"] = total;
    state.counters["named_truly"] = named ? 1 : 0;
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_TurnWithMcpServerDown)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// arg 0: a server at an address that refuses connections; 1: a program that exits at once.
void BM_CallToMcpServerDown(benchmark::State& state) {
  const bool local = state.range(0) == 1;
  const std::string file = local ? R"({"mcpServers":{"down":{"command":"false"}}})"
                                 : R"({"mcpServers":{"down":{"url":"http://127.0.0.1:9/mcp"}}})";
  state.SetLabel(local ? "stdio program that exits" : "address that refuses connections");
  for (auto _ : state) {
    Program none, with;
    none.call = with.call = R"(down.echo ::: {"message": "hello"})";
    if (!none.start(true) || !with.start(true)) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    // The sandbox's own start is no part of what is measured; the server is saved after it, as a
    // user adds one, and called from the very next turn on.
    if (none.turn(0) < 0 || with.turn(0) < 0) {
      state.SkipWithError("a first turn did not reach the model");
      return;
    }
    testing::invoke(with.page, "user_mcp_save", {{"text", file}});
    none.calls = with.calls = true;
    const double load_before = load_average();
    double worst = -1e9, first = 0;
    bool answered = true;
    for (int i = 1; i <= std::min(turns(), 8) + 1; ++i) {
      const double a = none.turn(i), b = with.turn(i);
      if (a < 0 || b < 0) {
        state.SkipWithError("a turn did not reach the model");
        return;
      }
      if (i == 1) first = b - a;
      else worst = std::max(worst, b - a);
      answered = answered && with.last_request().find("down: not connected") != std::string::npos;
    }
    state.counters["first_added_ms"] = first;
    state.counters["worst_added_ms"] = worst;
    state.counters["answered_down"] = answered ? 1 : 0;
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_CallToMcpServerDown)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A code session in the running program whose model gives the scripted replies one per request
// and notes when each request came.
class CodeProgram : public velk::code::agent::testing::CodeProgramFixture {
 public:
  void TestBody() override {}
  ~CodeProgram() override { TearDown(); }

  bool start() {
    model_.on("POST", velk::testkit::OpenAiStub::kPath, [this](const velk::testkit::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      times_.push_back(Clock::now());
      std::string text = next_ < script_.size() ? script_[next_++] : std::string("Done.");
      return velk::testkit::stream_text({text});
    });
    const char* other = std::getenv("VELK_BENCH_PROGRAM");
    if (!launch(other != nullptr && *other != '\0' ? other : VELK_BINARY, "velk-mcp-call-bench")) return false;
    // The reference servers as files of the sandbox user's own, as the process tests have them.
    std::error_code ec;
    const auto target = in_sandbox("npm/node_modules");
    std::filesystem::create_directories(target.parent_path(), ec);
    std::filesystem::copy(std::filesystem::path(VELK_SOURCE_DIR) / "tools" / "mcp-servers" / "node_modules", target,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) return false;
    code("create_folder", {{"name", "p"}, {"git", false}});
    open_session("p", "auto");
    return !id_.empty();
  }
  const testing::Page& page() const { return page_; }
  // The servers' states in the window's list.
  std::map<std::string, std::string> states() {
    std::map<std::string, std::string> out;
    for (const auto& s : testing::invoke(page_, "chat_mcp_status")) out[s.value("name", "")] = s.value("status", "");
    return out;
  }
  // One turn of `calls` scripted replies and a last "Done."; the time each call took (from the
  // request whose reply made it to the next request), in ms; none when the turn failed.
  std::vector<double> turn(const std::vector<std::string>& calls) {
    {
      std::lock_guard lock(mutex_);
      script_ = calls;
      script_.push_back("Done.");
      next_ = 0;
      times_.clear();
    }
    code("send", {{"id", id_}, {"prompt", "Echo through the server"}});
    const std::size_t want = calls.size() + 1;
    if (!testing::wait_until(
            [&] {
              std::lock_guard lock(mutex_);
              return times_.size() >= want;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(1)))
      return {};
    if (!testing::wait_until([&] { return status() == "idle"; }, std::chrono::seconds(120), std::chrono::milliseconds(5)))
      return {};
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < want; ++i)
      out.push_back(std::chrono::duration<double, std::milli>(times_[i + 1] - times_[i]).count());
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> script_;
  std::size_t next_ = 0;
  std::vector<Clock::time_point> times_;
};

void BM_CodeCallBesideStartingMcpServers(benchmark::State& state) {
  const std::string everything = "/home/velk/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const json file = {{"mcpServers",
                      {{"everything", {{"command", "node"}, {"args", {everything, "stdio"}}}},
                       {"silent", {{"command", "sleep"}, {"args", {"100000"}}}},
                       {"offline",
                        {{"command", "npx"},
                         {"args", {"-y", "@modelcontextprotocol/server-memory"}},
                         {"env", {{"npm_config_registry", "http://127.0.0.1:9/"}}}}}}}};
  const auto echo = [](int n) {
    return "<mcp server=\"everything\" tool=\"echo\">{\"message\": \"call " + std::to_string(n) + "\"}</mcp>";
  };
  for (auto _ : state) {
    CodeProgram program;
    if (!program.start()) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    testing::invoke(program.page(), "user_mcp_save", {{"text", file.dump()}});
    if (!testing::wait_until([&] { return program.states()["everything"] == "ready"; }, std::chrono::seconds(120),
                             std::chrono::milliseconds(50))) {
      state.SkipWithError("the reference server did not start");
      return;
    }
    const double load_before = load_average();
    std::vector<double> all;
    // Four turns of three calls.
    for (int t = 0; t < 4; ++t) {
      auto times = program.turn({echo(3 * t), echo(3 * t + 1), echo(3 * t + 2)});
      if (times.empty()) {
        state.SkipWithError("a turn did not end");
        return;
      }
      all.insert(all.end(), times.begin(), times.end());
    }
    auto states = program.states();
    state.counters["worst_call_ms"] = *std::max_element(all.begin(), all.end());
    state.counters["median_call_ms"] = median(all);
    state.counters["calls"] = static_cast<double>(all.size());
    // 1 when both other servers were still starting after the last call: nothing had waited them out.
    state.counters["others_starting"] = states["silent"] == "starting" && states["offline"] == "starting" ? 1 : 0;
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_CodeCallBesideStartingMcpServers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Chat turns 3 s apart (VELK_BENCH_PAUSE_MS: another pause; every turn's container is let go of in
// between, so each turn's start takes the desktop anew) in a program whose sandbox home holds
// 100,000 files in a code folder, against one whose sandbox home is empty, both with the real
// sandbox: "added_ms" is the difference of their medians (goal: at most 10 ms; the home's size
// costs a turn nothing), "load" the machine's load meanwhile.
void BM_TurnWithFullHome(benchmark::State& state) {
  const char* set = std::getenv("VELK_BENCH_PAUSE_MS");
  const auto pause = std::chrono::milliseconds(set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 3000);
  for (auto _ : state) {
    Program full, empty;
    if (!full.start(true, "", 100000) || !empty.start(true)) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    if (full.turn(0) < 0 || empty.turn(0) < 0) {
      state.SkipWithError("a first turn did not reach the model");
      return;
    }
    std::vector<double> with, without;
    const double load_before = load_average();
    for (int i = 1; i <= turns(); ++i) {
      std::this_thread::sleep_for(pause);
      const double a = full.turn(i), b = empty.turn(i);
      if (a < 0 || b < 0) {
        state.SkipWithError("a turn did not reach the model");
        return;
      }
      with.push_back(a);
      without.push_back(b);
    }
    state.counters["full_home_median_ms"] = median(with);
    state.counters["full_home_max_ms"] = *std::max_element(with.begin(), with.end());
    state.counters["empty_home_median_ms"] = median(without);
    state.counters["added_ms"] = median(with) - median(without);
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_TurnWithFullHome)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Chat turns with 300 task notes in the memory vault against 3,300 (each earlier task left one):
// two programs with the real sandbox, turns taken in turns; "added_ms" is the difference of their
// medians (goal: none, the turn's time flat in the number of notes).
void BM_TurnWithTaskNotes(benchmark::State& state) {
  for (auto _ : state) {
    Program few, many;
    if (!few.start(true) || !many.start(true)) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    // The first turn makes the vault and starts the sandbox.
    if (few.turn(0) < 0 || many.turn(0) < 0) {
      state.SkipWithError("a first turn did not reach the model");
      return;
    }
    if (!few.fill_task_notes(300) || !many.fill_task_notes(3300)) {
      state.SkipWithError("no task notes folder in the vault");
      return;
    }
    // Earlier tasks' notes are old: a note file changed in the last two seconds is read at every
    // look (its file system's clock may not tell a change in the same tick).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double load_before = load_average();
    std::vector<double> with_few, with_many;
    for (int i = 1; i <= turns(); ++i) {
      const double a = few.turn(i), b = many.turn(i);
      if (a < 0 || b < 0) {
        state.SkipWithError("a turn did not reach the model");
        return;
      }
      with_few.push_back(a);
      with_many.push_back(b);
    }
    state.counters["notes300_median_ms"] = median(with_few);
    state.counters["notes3300_median_ms"] = median(with_many);
    state.counters["notes3300_max_ms"] = *std::max_element(with_many.begin(), with_many.end());
    state.counters["added_ms"] = median(with_many) - median(with_few);
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_TurnWithTaskNotes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
