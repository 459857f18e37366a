// The window's bridge: one command over a kept-alive connection and over a new connection each
// time, in one run. The window keeps its connections alive, so the first must be no slower.
// And the memory an upload costs: the heap's peak while the largest command body (a 64 MiB archive
// in base64) is read, parsed and handed to its command, per byte of the body (goal: at most 2.5,
// the body's text and its parsed value, with nothing of it copied again).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bridge/bridge.hpp"
#include "core/dispatcher.hpp"

// The heap as this program uses it: bytes in use and their peak since the last reset.
namespace {
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  std::size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) g_in_use.fetch_sub(malloc_usable_size(p));
}
}  // namespace

// Out of line, so the compiler never pairs an inlined malloc with a free of its own.
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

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

// One upload_tar_to_folder of the largest archive over a raw socket (a client library would hold
// the body again), its command reading the text in place. "peak_per_body_byte" is the heap's peak
// above what was in use before the request, per byte of the body.
void BM_UploadPeakMemory(benchmark::State& state) {
  static velk::core::AppState upload_state;
  static velk::core::Dispatcher upload_dispatcher{upload_state};
  static std::size_t seen = 0;
  static velk::bridge::Bridge upload_bridge{upload_dispatcher, [] {
                                              velk::bridge::BridgeOptions o;
                                              o.install_event_sink = false;
                                              return o;
                                            }()};
  static bool started = [] {
    upload_dispatcher.register_handler("upload_tar_to_folder", [](const velk::core::Args& args, velk::core::CommandContext&) {
      const velk::core::Value* data = args.raw("dataB64");
      seen = data != nullptr && data->is_string() ? data->get_ref<const std::string&>().size() : 0;
      return velk::core::Answer(velk::core::Value());
    });
    return static_cast<bool>(upload_bridge.start());
  }();
  if (!started) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  const std::size_t payload = (67'108'864 + 2) / 3 * 4;
  const std::string body = R"({"dir":"/home/velk/x","dataB64":")" + std::string(payload, 'A') + "\"}";
  const std::string head = "POST /invoke/upload_tar_to_folder HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(upload_bridge.port()) + "\r\nX-Velk-Token: " + upload_bridge.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  double per_byte = 0;
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(upload_bridge.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("no connection");
      ::close(fd);
      return;
    }
    const std::size_t before = g_in_use.load();
    g_peak.store(before);
    bool sent = true;
    for (const std::string* part : {&head, &body}) {
      std::size_t done = 0;
      while (sent && done < part->size()) {
        ssize_t n = ::send(fd, part->data() + done, part->size() - done, MSG_NOSIGNAL);
        if (n <= 0) sent = false;
        else done += static_cast<std::size_t>(n);
      }
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!sent || !answer.starts_with("HTTP/1.1 200") || seen != payload) {
      state.SkipWithError(("upload failed: " + answer.substr(0, 80)).c_str());
      return;
    }
    per_byte = static_cast<double>(g_peak.load() - before) / static_cast<double>(body.size());
  }
  state.counters["peak_per_body_byte"] = per_byte;
  state.counters["body_mib"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_UploadPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
