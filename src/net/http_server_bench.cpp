// Kept-alive versus new-connection requests to the loopback server, in one run. A kept-alive
// request must be no slower than one on a new connection (without TCP_NODELAY each one waited
// ~40 ms for a delayed acknowledgement).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "net/http_server.hpp"

namespace {

struct Running {
  velk::net::LoopbackServer server;
  std::thread thread;
  int port = 0;
  Running() {
    server.Post("/invoke/x", [](const httplib::Request& req, httplib::Response& res) {
      // Head and body written apart, as answers of the bridge are.
      res.set_content(std::string(200, 'a') + req.body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Running() {
    server.stop();
    thread.join();
  }
};

Running& running() {
  static Running r;
  return r;
}

void BM_KeptAlive(benchmark::State& state) {
  httplib::Client client("127.0.0.1", running().port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Post("/invoke/x", "{\"a\":1}", "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_KeptAlive)->Unit(benchmark::kMicrosecond);

void BM_NewConnection(benchmark::State& state) {
  for (auto _ : state) {
    httplib::Client client("127.0.0.1", running().port);
    client.set_tcp_nodelay(true);
    auto res = client.Post("/invoke/x", "{\"a\":1}", "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_NewConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
