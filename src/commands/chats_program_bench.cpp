// The window's chat list in the running program: build/velk-testing started headless with a home
// whose data folder holds 5,000 chats (as a synchronised or copied data folder brings them, about
// 3.6 KB each), and list_chats sent over the bridge the way the window sends it (its token, and
// the encodings a browser accepts). The program is started twice: "fresh_first_ms" is the first
// listing of the first start, when the program never saw the folder; the program then ends once
// the index of the chat listing is beside the folder (or after 20 s without one, for a build that
// keeps none: "indexed" says which), and is started again, as every later start of the user's
// program is. "first_ms" is that second start's first listing, "median_ms" and "max_ms" those
// after; "rss_added_mb" is how much the program's resident memory grew over the listings and
// "peak_added_mb" its highest mark above where it stood before (goals: at most 300 ms a call, at
// most 30 MB added). VELK_BENCH_PROGRAM names another build to measure instead.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chats/list_index.hpp"
#include "process/program_harness.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace testing = velk::app::testing;

constexpr int kChats = 5000;
constexpr int kCalls = 10;

json chat(int n) {
  json turns = json::array();
  for (int t = 0; t < 4; ++t)
    turns.push_back({{"answer", std::string(760, static_cast<char>('a' + t))},
                     {"id", fmt::format("t{}-{}", n, t)},
                     {"prompt", fmt::format("Question {} of chat {}: what do the prices of the shops look like?", t, n)},
                     {"status", "completed"},
                     {"ts", 1'700'000'000'000 + n * 10 + t}});
  return {{"id", fmt::format("chat-{}", n)}, {"project", "default"}, {"title", fmt::format("Prices {}", n)},
          {"turns", turns}, {"updated", 1'700'000'000'000 + n}};
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); negative when unreadable.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return -1;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

class Program : public testing::ProgramFixture {
 public:
  void TestBody() override {}
  ~Program() override { TearDown(); }

  fs::path folder() const { return home_ / ".velk" / "chats"; }

  bool make_chats() {
    make_home("velk-chats-bench");
    if (home_.empty()) return false;
    fs::create_directories(folder());
    for (int i = 0; i < kChats; ++i) std::ofstream(folder() / fmt::format("chat-{}.json", i)) << chat(i).dump();
    return true;
  }

  bool start() {
    const char* other = std::getenv("VELK_BENCH_PROGRAM");
    const std::string program = other != nullptr && *other != '\0' ? other : VELK_BINARY;
    const std::size_t printed = testing::read_file(stdout_path()).size();
    pid = spawn({program, "--headless"}, env_, stdout_path());
    if (pid <= 0) return false;
    auto found = page_address(printed);
    if (!found) return false;
    page = *found;
    // The program's start is over once it answers.
    return testing::invoke(page, "get_app_info").is_object();
  }

  // Whether the index beside the folder holds every chat, waiting at most `limit` for it.
  bool indexed(std::chrono::seconds limit) {
    return testing::wait_until(
        [&] {
          struct stat st {};
          if (::stat(folder().c_str(), &st) != 0) return false;
          const auto records = velk::chats::parse_list_index(
              testing::read_file(velk::chats::list_index_path(folder())),
              {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
          return records && records->size() == static_cast<std::size_t>(kChats);
        },
        limit, std::chrono::milliseconds(50));
  }

  bool stop() {
    if (::kill(pid, SIGTERM) != 0) return false;
    return testing::wait_exit(pid, std::chrono::seconds(60)) >= 0;
  }

  // One listing as the window asks for it: its time in ms, its body in `body`; negative on failure.
  double list(std::string& body) {
    httplib::Client client("127.0.0.1", page.port);
    client.set_read_timeout(std::chrono::seconds(120));
    client.set_decompress(true);
    httplib::Headers headers = {{"X-Velk-Token", page.token}, {"Accept-Encoding", "gzip, deflate, br"}};
    const auto t0 = Clock::now();
    auto res = client.Post("/invoke/list_chats", headers, "{}", "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!res || res->status != 200) return -1;
    body = std::move(res->body);
    return ms;
  }

  pid_t pid = -1;
  testing::Page page;
};

void BM_ListChatsThroughBridge(benchmark::State& state) {
  for (auto _ : state) {
    Program p;
    if (!p.make_chats() || !p.start()) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    const double load_before = load_average();
    std::string body;
    const double fresh_first = p.list(body);
    if (fresh_first < 0) {
      state.SkipWithError("the first start's list_chats failed");
      return;
    }
    const bool indexed = p.indexed(std::chrono::seconds(20));
    if (!p.stop() || !p.start()) {
      state.SkipWithError("the program did not end or start again");
      return;
    }
    const double rss_before = status_mib(p.pid, "VmRSS");
    const double first = p.list(body);
    const json listed = json::parse(body, nullptr, false);
    if (first < 0 || !listed.is_array() || listed.size() != static_cast<std::size_t>(kChats)) {
      state.SkipWithError("list_chats did not answer with every chat");
      return;
    }
    std::vector<double> later;
    for (int i = 0; i < kCalls; ++i) {
      const double ms = p.list(body);
      if (ms < 0) {
        state.SkipWithError("a later list_chats failed");
        return;
      }
      later.push_back(ms);
    }
    std::sort(later.begin(), later.end());
    state.counters["fresh_first_ms"] = fresh_first;
    state.counters["indexed"] = indexed ? 1 : 0;
    state.counters["first_ms"] = first;
    state.counters["median_ms"] = later[later.size() / 2];
    state.counters["max_ms"] = later.back();
    state.counters["rss_added_mb"] = status_mib(p.pid, "VmRSS") - rss_before;
    state.counters["peak_added_mb"] = status_mib(p.pid, "VmHWM") - rss_before;
    state.counters["answer_mb"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_ListChatsThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
