// The local API's added cost in the running program: build/velk started headless with a home of
// its own (its real data folder on disk: the settings vault, the token file, the rate counters and
// the spend record), the paid route pointed at a loopback stub of OpenAI. Each pair sends the same
// request to the stub directly and through the program's POST /v1/chat/completions, each over a
// kept-alive connection of its own; "added_median_us" is the median of the per-pair differences
// (goal: at most 1 ms), next to the two medians and the 90th percentile of the differences. One
// run answers whole, one streams; each once with OpenRouter's catalogue loaded from a stub and once
// with the catalogue out of reach (its address refuses every connection, as a network that is down
// does), a program of its own each. VELK_BENCH_PROGRAM names another build to measure instead.
// Where the added time goes: "added_to_provider_us" is what the program adds before the stub's
// handler sees the request (the server's loop and hand-over, the token, reading the request,
// routing, the forwarded request's way out), "added_from_provider_us" what it adds after (reading
// the provider's answer, the rate counters and the spend record, the answer to the client).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "process/program_harness.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/stub_server.hpp"

namespace {

using nlohmann::json;
namespace testing = velk::app::testing;

// Both clients ask for the encodings the model client asks its providers for, as OpenAI's client
// libraries do: a stub that compresses its answer does so on both roads.
constexpr const char* kEncodings = "deflate, gzip, br, zstd";

std::string request_body(bool stream) {
  return json{{"model", "gpt-4.1"},
              {"stream", stream},
              {"messages", {{{"role", "user"}, {"content", "Count to five"}}}}}
      .dump();
}

// The program and the stubs for the whole run.
class Program : public testing::ProgramFixture {
 public:
  void TestBody() override {}

  // `catalogue`: OpenRouter's list loads from the stub; else its address refuses connections.
  bool start(bool catalogue) {
    make_home("velk-api-bench", true);
    if (home_.empty()) return false;
    // A catalogue that loads (it has free models), so it is kept for its hour as in the program.
    openrouter.script("GET", velk::testkit::kOpenRouterModelsPath,
                      velk::testkit::openrouter_models_reply(
                          {velk::testkit::openrouter_model("qwen/qwen3-coder:free", "0", "0", 262'144),
                           velk::testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576)}));
    openai.on("POST", velk::testkit::OpenAiStub::kPath, [this](const velk::testkit::RecordedRequest& r) {
      seen.store(std::chrono::steady_clock::now().time_since_epoch().count());
      if (r.json().value("stream", false))
        return velk::testkit::stream_text({"one ", "two ", "three ", "four ", "five"}, velk::testkit::usage_json(5, 5));
      return velk::testkit::json_reply(velk::testkit::chat_answer("one two three four five", velk::testkit::usage_json(5, 5)));
    });
    api_port = velk::testkit::free_port();
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port));
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + (catalogue ? openrouter.base_url() : std::string("http://127.0.0.1:9")));
    env_.push_back("VELK_ENDPOINT_OPENAI=" + openai.base_url());
    for (const char* name : {"GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "ANTHROPIC", "XAI", "OLLAMA"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
    // VELK_BENCH_PROGRAM measures another build of the program (an earlier one, say) the same way.
    const char* other = std::getenv("VELK_BENCH_PROGRAM");
    const std::string program = other != nullptr && *other != '\0' ? other : VELK_BINARY;
    if (spawn({program, "--headless"}, env_, stdout_path()) <= 0) return false;
    auto page = page_address(0);
    if (!page) return false;
    // Thousands of requests a minute: the model's rate limit must not be what is measured.
    const json ample = {{"rpm", 1'000'000}, {"tpm", 1'000'000'000}, {"rpd", 1'000'000}, {"tpd", 1'000'000'000}};
    testing::invoke(*page, "set_settings",
                    {{"patch",
                      {{"local_api", true},
                       {"routing_mode", "paid"},
                       {"paid_enabled", true},
                       {"paid_provider", "openai"},
                       {"paid_model", "openai/gpt-4.1"},
                       {"pricey_usd_per_m", 1000.0},
                       {"local_enabled", false},
                       {"rate_limits", {{"openai:gpt-4.1", ample}}},
                       {"api_keys", {{"openai", "sk-openai-stub"}, {"openrouter", "sk-or-stub"}}}}}});
    json token_answer = testing::invoke(*page, "get_local_api_token");
    if (!token_answer.is_string()) return false;
    token = token_answer.get<std::string>();
    return testing::wait_until([&] {
      httplib::Client c("127.0.0.1", api_port);
      return static_cast<bool>(c.Get("/health", {{"Authorization", "Bearer " + token}}));
    });
  }
  ~Program() override { TearDown(); }

  velk::testkit::OpenAiStub openai;
  velk::testkit::OpenRouterStub openrouter;
  int api_port = 0;
  std::string token;
  // When the stub's handler last took a request (steady clock's count).
  std::atomic<std::chrono::steady_clock::rep> seen{0};
};

Program* start_program(bool catalogue) {
  auto* made = new Program();
  if (!made->start(catalogue)) {
    delete made;
    return nullptr;
  }
  return made;
}

// The program of each kind, started on first use; both end (and their homes go) at exit.
Program* program(bool catalogue) {
  static Program* with = nullptr;
  static Program* without = nullptr;
  static const bool registered = [] {
    std::atexit([] {
      delete with;
      delete without;
    });
    return true;
  }();
  (void)registered;
  Program*& p = catalogue ? with : without;
  if (p == nullptr) p = start_program(catalogue);
  return p;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}
double percentile90(std::vector<double> v) {
  const auto at = static_cast<std::ptrdiff_t>(v.size() * 9 / 10);
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[static_cast<std::size_t>(at)];
}

void BM_ProgramAddedCost(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  const bool catalogue = state.range(1) != 0;
  Program* p = program(catalogue);
  if (p == nullptr) {
    state.SkipWithError("the program did not start (build the target velk first)");
    return;
  }
  const std::string body = request_body(stream);
  httplib::Client direct("127.0.0.1", p->openai.port());
  httplib::Client local("127.0.0.1", p->api_port);
  for (auto* c : {&direct, &local}) {
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(std::chrono::seconds(30));
  }
  const httplib::Headers direct_headers{{"Authorization", "Bearer sk-openai-stub"}, {"Accept-Encoding", kEncodings}};
  const httplib::Headers local_headers{{"Authorization", "Bearer " + p->token}, {"Accept-Encoding", kEncodings}};
  std::vector<double> d, l, added, added_to, added_from;
  double to[2] = {}, from[2] = {};  // the last call's time before and after the stub's handler, direct and local
  auto timed = [&](httplib::Client& c, const httplib::Headers& h, std::vector<double>& out) {
    auto start = std::chrono::steady_clock::now();
    auto res = c.Post("/v1/chat/completions", h, body, "application/json");
    const auto end = std::chrono::steady_clock::now();
    out.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    const std::chrono::steady_clock::time_point seen{std::chrono::steady_clock::duration(p->seen.load())};
    const int i = &out == &d ? 0 : 1;
    to[i] = std::chrono::duration<double, std::micro>(seen - start).count();
    from[i] = std::chrono::duration<double, std::micro>(end - seen).count();
    if (res && res->status == 200 && res->body.find("five") != std::string::npos) return std::string();
    return res ? std::to_string(res->status) + " " + res->body.substr(0, 300) : std::string("no answer");
  };
  for (auto _ : state) {
    for (auto failed : {timed(direct, direct_headers, d), timed(local, local_headers, l)}) {
      if (failed.empty()) continue;
      state.SkipWithError(("request failed: " + failed).c_str());
      return;
    }
    added.push_back(l.back() - d.back());
    added_to.push_back(to[1] - to[0]);
    added_from.push_back(from[1] - from[0]);
  }
  state.counters["direct_median_us"] = median(d);
  state.counters["local_api_median_us"] = median(l);
  state.counters["added_median_us"] = median(added);
  state.counters["added_p90_us"] = percentile90(added);
  state.counters["added_to_provider_us"] = median(added_to);
  state.counters["added_from_provider_us"] = median(added_from);
}
BENCHMARK(BM_ProgramAddedCost)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"stream", "catalogue"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(200);

}  // namespace
