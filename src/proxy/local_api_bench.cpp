// The local API's added cost: one completion through POST /v1/chat/completions (guards, token
// file, routing, the paid route's provider request, the rate counters and the spend record written
// to a data folder on disk, the stream relayed as chat.completion chunks) against the same request
// sent to the model stub directly, side by side in one run, both over kept-alive connections. Each
// reports the median of its requests ("median_us"); the difference is what the local API adds
// (goal: at most 1 ms). The paired runs alternate the two, answered whole and streamed, and report
// the median of the per-pair differences as well. local_api_program_bench measures the same in
// the running program.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "llm_client/rate_gate.hpp"
#include "llm_client/test_isolation.hpp"
#include "net/endpoints.hpp"
#include "proxy/api_token.hpp"
#include "proxy/chat_endpoint.hpp"
#include "proxy/server.hpp"
#include "router/router.hpp"
#include "testkit/provider_stubs.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both clients ask for the encodings the model client asks its providers for, as OpenAI's client
// libraries do: a stub that compresses its answer does so on both roads.
constexpr const char* kEncodings = "deflate, gzip, br, zstd";

std::string request_body(bool stream) {
  return json{{"model", "gpt-4.1"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "Count to five"}}}}}
      .dump();
}
const std::string kBody = request_body(true);

struct Running {
  velk::util::testing::TempDir tmp;
  bool isolated = (velk::llm_client::testing::isolate(tmp.path() / "routing"), true);
  velk::testkit::OpenAiStub openai;
  velk::testkit::OpenRouterStub openrouter;
  velk::net::endpoints::ScopedOverride r1{"openai", openai.base_url()};
  velk::net::endpoints::ScopedOverride r2{"openrouter", openrouter.base_url()};
  velk::llm_client::ModelClient client;
  std::unique_ptr<velk::proxy::LocalApiServer> server;
  std::string token;

  Running() {
    // The counters and the spend record live in a data folder on disk, as in the program.
    fs::create_directories(tmp.path() / "data");
    client = velk::llm_client::new_limits_state(tmp.path() / "data");
    // A catalogue that loads, so it is kept for its hour as in the program (an empty one is asked again).
    openrouter.script("GET", velk::testkit::kOpenRouterModelsPath,
                      velk::testkit::openrouter_models_reply(
                          {velk::testkit::openrouter_model("qwen/qwen3-coder:free", "0", "0", 262'144),
                           velk::testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576)}));
    openai.on("POST", velk::testkit::OpenAiStub::kPath, [](const velk::testkit::RecordedRequest& r) {
      if (r.json().value("stream", false))
        return velk::testkit::stream_text({"one ", "two ", "three ", "four ", "five"}, velk::testkit::usage_json(5, 5));
      return velk::testkit::json_reply(velk::testkit::chat_answer("one two three four five", velk::testkit::usage_json(5, 5)));
    });
    velk::vault::OpenOptions o;
    o.data_dir = tmp.path() / "vault";
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "m";
    auto vault = velk::vault::Vault::open(o);
    auto s = vault.read();
    s.local_api = true;
    if (!vault.write(s)) std::abort();
    velk::llm_client::ModelConfig cfg;
    cfg.routing_mode = "paid";
    cfg.local_enabled = false;
    cfg.paid_enabled = true;
    cfg.paid_provider = "openai";
    cfg.paid_model = "openai/gpt-4.1";
    cfg.api_keys = {{"openai", "sk-oa"}};
    cfg.paid_api_key = "sk-oa";
    cfg.pricey_usd_per_m = 1000.0;
    // Thousands of requests a minute: the paid model's rate limit must not be what is measured.
    const velk::llm_client::RateLimit ample{1'000'000, 1'000'000'000, 1'000'000, 1'000'000'000};
    for (const char* model : {"gpt-4.1", "openai/gpt-4.1"})
      cfg.rate_limits[velk::router::model_bucket_key("openai", model)] = ample;
    client.set_config(cfg);
    velk::router::install(client);
    velk::proxy::LocalApiOptions options;
    options.client = client;
    options.data_dir = tmp.path() / "data";
    server = std::make_unique<velk::proxy::LocalApiServer>(vault, options);
    if (!server->start(0)) std::abort();
    token = velk::proxy::read_api_token(options.data_dir).value();
  }
};

Running& running() {
  static Running r;
  return r;
}

// Sends the streamed request `iterations` times over one kept-alive connection; the median of
// the requests' times goes to the counter.
void measure(benchmark::State& state, int port, const std::string& path, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto res = client.Post(path, headers, kBody, "application/json");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!res || res->status != 200 || res->body.find("five") == std::string::npos) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

void BM_StreamedStubDirect(benchmark::State& state) {
  measure(state, running().openai.port(), "/v1/chat/completions", {{"Authorization", "Bearer sk-oa"}});
}
BENCHMARK(BM_StreamedStubDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

void BM_StreamedThroughLocalApi(benchmark::State& state) {
  measure(state, running().server->port(), "/v1/chat/completions", {{"Authorization", "Bearer " + running().token}});
}
BENCHMARK(BM_StreamedThroughLocalApi)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

// Both requests in turn, each over its own kept-alive connection, so a busy machine slows both
// alike; "added_median_us" is the median of the per-pair differences. Client, stub and API share
// this process, so the process's CPU time per request shows the API's own work apart from the
// waits a loaded machine adds: "added_cpu_median_us".
void BM_AddedCostPaired(benchmark::State& state) {
  Running& r = running();
  httplib::Client direct("127.0.0.1", r.openai.port());
  httplib::Client local("127.0.0.1", r.server->port());
  for (auto* c : {&direct, &local}) {
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
  }
  const httplib::Headers direct_headers{{"Authorization", "Bearer sk-oa"}, {"Accept-Encoding", kEncodings}};
  const httplib::Headers local_headers{{"Authorization", "Bearer " + r.token}, {"Accept-Encoding", kEncodings}};
  std::vector<double> d, l, added, d_cpu, l_cpu, added_cpu;
  const std::string whole = request_body(false);
  auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  auto timed = [&whole, &cpu_now](httplib::Client& c, const httplib::Headers& h, std::vector<double>& out,
                                  std::vector<double>& cpu, bool stream) {
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now();
    auto res = c.Post("/v1/chat/completions", h, stream ? kBody : whole, "application/json");
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(cpu_now() - cpu_start);
    if (res && res->status == 200 && res->body.find("five") != std::string::npos) return std::string();
    return res ? std::to_string(res->status) + " " + res->body.substr(0, 200) : std::string("no answer");
  };
  const bool stream = state.range(0) != 0;
  for (auto _ : state) {
    for (auto failed : {timed(direct, direct_headers, d, d_cpu, stream), timed(local, local_headers, l, l_cpu, stream)}) {
      if (failed.empty()) continue;
      state.SkipWithError(("request failed: " + failed).c_str());
      return;
    }
    added.push_back(l.back() - d.back());
    added_cpu.push_back(l_cpu.back() - d_cpu.back());
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  state.counters["direct_median_us"] = median(d);
  state.counters["local_api_median_us"] = median(l);
  state.counters["added_median_us"] = median(added);
  state.counters["added_cpu_median_us"] = median(added_cpu);
}
BENCHMARK(BM_AddedCostPaired)->Arg(0)->Arg(1)->ArgName("stream")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace
