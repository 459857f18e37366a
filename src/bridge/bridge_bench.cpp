// The window's bridge: one command over a kept-alive connection and over a new connection each
// time, in one run. The window keeps its connections alive, so the first must be no slower.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bridge/bridge.hpp"
#include "core/dispatcher.hpp"

namespace {

struct Running {
  velk::core::AppState state;
  velk::core::Dispatcher dispatcher{state};
  velk::bridge::Bridge bridge{dispatcher, [] {
                                velk::bridge::BridgeOptions o;
                                o.install_event_sink = false;
                                return o;
                              }()};
  Running() {
    velk::core::register_builtin_commands(dispatcher);
    if (!bridge.start()) std::abort();
  }
};

Running& running() {
  static Running r;
  return r;
}

httplib::Headers auth() { return {{"X-Velk-Token", running().bridge.token()}}; }

void BM_BridgeKeptAlive(benchmark::State& state) {
  httplib::Client client("127.0.0.1", running().bridge.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Post("/invoke/get_app_info", auth(), "{}", "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BridgeKeptAlive)->Unit(benchmark::kMicrosecond);

void BM_BridgeNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    httplib::Client client("127.0.0.1", running().bridge.port());
    client.set_tcp_nodelay(true);
    auto res = client.Post("/invoke/get_app_info", auth(), "{}", "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BridgeNewConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
