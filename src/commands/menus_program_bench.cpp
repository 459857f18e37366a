// The window's model menus in the running program (build/velk-testing, headless, a home of its
// own), each timed over the bridge as the window calls it:
//   BM_ChatMenuSilentLocalServer: the chat's model menu (chat_models) with local models on and a
//     local model server that takes the connection and never answers, opened once a second for
//     twelve seconds, so most openings find the server's last answer older than its three seconds
//     (goal: at most 100 ms every opening);
//   BM_AiTabRefreshSilentLists: the AI tab's refresh (list_free_models and list_paid_models with
//     refresh) while OpenRouter's list and the provider's own never answer, then a change of
//     provider and of key (goal: at most 100 ms each).
// VELK_BENCH_PROGRAM names another build to measure instead.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process/program_harness.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace testing = velk::app::testing;

// A server on loopback that takes connections (the system's queue does) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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

  bool start(const std::vector<std::string>& extra_env) {
    make_home("velk-menus-bench");
    if (home_.empty()) return false;
    for (const auto& e : extra_env) env_.push_back(e);
    const char* other = std::getenv("VELK_BENCH_PROGRAM");
    const std::string program = other != nullptr && *other != '\0' ? other : VELK_BINARY;
    if (spawn({program, "--headless"}, env_, stdout_path()) <= 0) return false;
    auto found = page_address(0);
    if (!found) return false;
    page = *found;
    return testing::invoke(page, "get_app_info").is_object();
  }

  // One command's time in ms; negative when it failed.
  double timed(const std::string& command, const json& args) {
    const auto t0 = Clock::now();
    auto res = testing::post(page, "/invoke/" + command, args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return res && res->status == 200 ? ms : -1;
  }

  testing::Page page;
};

void report(benchmark::State& state, std::vector<double> ms, double load) {
  state.counters["first_ms"] = ms.front();
  state.counters["over_100ms"] = static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double t) { return t > 100; }));
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["openings"] = static_cast<double>(ms.size());
  state.counters["load"] = load;
}

void BM_ChatMenuSilentLocalServer(benchmark::State& state) {
  for (auto _ : state) {
    SilentServer silent;
    Program p;
    if (!silent.ok() || !p.start({})) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    testing::invoke(p.page, "set_settings",
                    {{"patch", {{"local_enabled", true}, {"local_model", "llama3"}, {"ollama_base_url", silent.url()}}}});
    const double load_before = load_average();
    std::vector<double> ms;
    for (int i = 0; i < 12; ++i) {
      const auto opened = Clock::now();
      const double t = p.timed("chat_models", json::object());
      if (t < 0) {
        state.SkipWithError("chat_models failed");
        return;
      }
      ms.push_back(t);
      std::this_thread::sleep_until(opened + std::chrono::seconds(1));
    }
    // The first opening is counted too: it has no answer of the server at all.
    report(state, ms, (load_before + load_average()) / 2);
  }
}
BENCHMARK(BM_ChatMenuSilentLocalServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_AiTabRefreshSilentLists(benchmark::State& state) {
  for (auto _ : state) {
    SilentServer silent;
    Program p;
    // OpenRouter's list and OpenAI's own list at the silent server.
    if (!silent.ok() || !p.start({"VELK_ENDPOINT_OPENROUTER=" + silent.url(), "VELK_ENDPOINT_OPENAI=" + silent.url()})) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    testing::invoke(p.page, "set_settings", {{"patch", {{"api_keys", {{"openai", "sk-first"}}}}}});
    const double load_before = load_average();
    std::vector<double> ms;
    auto time = [&](const std::string& command, const json& args) {
      const double t = p.timed(command, args);
      if (t >= 0) ms.push_back(t);
      return t >= 0;
    };
    bool ok = time("list_free_models", {{"refresh", true}}) && time("list_paid_models", {{"provider", "openai"}, {"refresh", true}}) &&
              time("list_paid_models", {{"provider", "anthropic"}, {"refresh", false}}) &&
              time("list_free_models", {{"refresh", true}}) && time("list_paid_models", {{"provider", "openai"}, {"refresh", true}});
    testing::invoke(p.page, "set_settings", {{"patch", {{"api_keys", {{"openai", "sk-second"}}}}}});
    ok = ok && time("list_paid_models", {{"provider", "openai"}, {"refresh", false}}) &&
         time("list_paid_models", {{"provider", "openai"}, {"refresh", true}});
    if (!ok) {
      state.SkipWithError("a list command failed");
      return;
    }
    report(state, ms, (load_before + load_average()) / 2);
  }
}
BENCHMARK(BM_AiTabRefreshSilentLists)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
