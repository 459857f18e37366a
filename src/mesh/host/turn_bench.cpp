// What the mesh adds to one streamed chat turn of an open chat: the time to its first answer
// token when the buyer buys it (buyer::complete with its streaming callback, the chat's host,
// connection and reservation already in place) from a host over loopback QUIC (the host's accept
// loop, serving workers and its local model server), against the same turn asked of that local
// model server directly. The argument is the local model's own wait before its first token
// (prompt processing), in milliseconds. The goal is at most 2 ms added at every wait; each run's
// label says whether it was met (by the median turn), and the counters hold both times.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "mesh/buyer/purchase.hpp"
#include "mesh/host/announce.hpp"
#include "net/http_client.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/mesh_flood.hpp"
#include "testkit/stub_server.hpp"

#ifndef VELK_BUILD_TYPE
#define VELK_BUILD_TYPE "unknown"
#endif

namespace velk::mesh::host {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using Steady = std::chrono::steady_clock;

const std::string kModel = "mesh-m";

nlohmann::json line(const std::string& text, bool done = false) {
  nlohmann::json out = {{"message", {{"role", "assistant"}, {"content", text}}}, {"done", done}};
  if (done) {
    out["prompt_eval_count"] = 12;
    out["eval_count"] = 4;
  }
  return out;
}

shared::Seed seed_of(std::uint8_t fill) {
  shared::Seed seed{};
  seed.fill(fill);
  return seed;
}

// The buyer's program as the benchmark sets it: signed in to the stub cloud, buying switched on.
class BenchEnv : public HostEnv {
 public:
  explicit BenchEnv(CloudAccess access) : access_(std::move(access)) { settings_.mesh_use = true; }
  std::optional<CloudAccess> cloud_access() const override { return access_; }
  settings::AppSettings settings() const override { return settings_; }

 private:
  CloudAccess access_;
  settings::AppSettings settings_;
};

// A host announced to a stub cloud and serving from a stub local model server, and a buyer whose
// conversation with it is open; all in this process on loopback.
struct Loopback {
  testkit::CloudLinkStub cloud;
  testkit::OllamaStub local;
  std::filesystem::path dir;
  std::shared_ptr<Mesh> host_node;
  std::unique_ptr<Host> host;
  std::shared_ptr<Mesh> buyer;
  std::string failure;
  std::string host_address;  // where the buyer dials the host, on loopback
  // When the local server last got a chat request (steady clock, nanoseconds), and the sum over
  // the mesh turns of the time from the call to that moment: the part of the mesh's cost before
  // the host asks its local server.
  std::atomic<std::int64_t> asked_at{0};
  double to_local = 0;

  explicit Loopback(std::chrono::milliseconds prefill) {
    cloud.serve_account();
    cloud.serve_mesh();
    cloud.serve_mesh_host();
    auto reply = testkit::OllamaStub::ndjson_reply({line("The "), line("answer "), line("here."), line("", true)});
    reply.head_delay = prefill;
    local.on("POST", "/api/chat", [this, reply](const testkit::RecordedRequest&) {
      asked_at = Steady::now().time_since_epoch().count();
      return reply;
    });

    static std::atomic<int> made{0};
    dir = std::filesystem::temp_directory_path() /
          ("velk-turn-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    NodeOptions options;
    options.bind = "127.0.0.1:0";
    host_node = std::make_shared<Mesh>(seed_of(1), options);
    host_node->host.book = std::make_shared<ReceiptBook>(ReceiptBook::Options{dir, {}});
    HostLinks links;
    links.refresh_offer = [](const settings::AppSettings&) -> std::expected<OfferLists, OfferFailure> {
      return OfferLists{{OfferedModel{kModel, "local:tag", "sha256:ab", 4096, false}}, {}};
    };
    links.hardware = [] { return HostHardware{"", 0, 16.0}; };
    links.version = "1.0.0";
    links.serve.ollama_base = [this] { return local.base_url(); };
    host = std::make_unique<Host>(host_node, std::move(links));

    CloudAccess access;
    access.base = cloud.base_url();
    access.token = cloud.account().token;
    settings::AppSettings settings;
    auto outcome = host->announce(access, settings);
    if (outcome.kind != AnnounceOutcome::Kind::offered) {
      failure = "announce: " + outcome.code + " " + outcome.detail;
      return;
    }
    const auto body = cloud.requests_to("/api/mesh/announce").at(0).json();
    cloud.with_mesh([&](auto& a) {
      nlohmann::json addrs = nlohmann::json::array();
      for (const auto& address : body["addrs"]) {
        const std::string text = address;
        addrs.push_back("127.0.0.1:" + text.substr(text.rfind(':') + 1));
      }
      if (!addrs.empty()) host_address = addrs[0];
      a.providers[kModel] = {{{"endpoint", host_node->node_id},
                              {"relay", ""},
                              {"addrs", addrs},
                              {"free", 1},
                              {"tps", 40},
                              {"rating", 5},
                              {"verified", true}}};
      a.budget = 1'000'000'000;
    });
    buyer = std::make_shared<Mesh>(seed_of(2), options);
    buyer->buyer.set_app(std::make_shared<BenchEnv>(access));
    // The first turn opens the chat: host search, connection, reservation.
    if (auto opened = mesh_turn(); !opened) failure = "first turn: " + opened.error();
  }
  ~Loopback() {
    buyer.reset();
    host.reset();
    std::error_code ec;
    for (int i = 0; i < 50 && !std::filesystem::remove_all(dir, ec) && ec; ++i) std::this_thread::sleep_for(10ms);
  }

  static std::vector<nlohmann::json> messages() {
    return {{{"role", "system"}, {"content", "You answer briefly."}}, {{"role", "user"}, {"content", "What is it?"}}};
  }

  // Straight from the local model server: seconds to the first answer text and to the end.
  std::expected<std::pair<double, double>, std::string> direct_turn() {
    nlohmann::json body = {{"model", "local:tag"}, {"messages", messages()}, {"stream", true}};
    const auto start = Steady::now();
    auto exchange = net::Exchange::start(net::json_post(local.base_url() + "/api/chat", body), net::Limits{});
    if (!exchange) return std::unexpected(exchange.error().message);
    std::optional<double> first;
    for (;;) {
      auto piece = (*exchange)->next_chunk();
      if (!piece) return std::unexpected(piece.error().message);
      if (!*piece) break;
      if (!first && (*piece)->find("\"content\":\"T") != std::string::npos)
        first = Seconds(Steady::now() - start).count();
    }
    if (!first) return std::unexpected(std::string("no answer text"));
    return std::pair{*first, Seconds(Steady::now() - start).count()};
  }

  // The same turn bought on the mesh in the open conversation: seconds to the first piece of text
  // the buyer passes on, and to the end of the call (the receipt checked and countersigned).
  std::expected<std::pair<double, double>, std::string> mesh_turn() {
    std::optional<double> first;
    const auto start = Steady::now();
    buyer::Streaming streaming;
    streaming.on_text = [&](const std::string&) {
      if (!first) first = Seconds(Steady::now() - start).count();
    };
    auto bought = buyer::complete(buyer, kModel, messages(), nlohmann::json::object(), std::string("bench"), streaming);
    const double whole = Seconds(Steady::now() - start).count();
    if (!bought) return std::unexpected(bought.error());
    if (!first) return std::unexpected(std::string("no answer text"));
    to_local += Seconds(Steady::time_point(Steady::duration(asked_at.load())) - start).count();
    // The host gives its slot back once it has the countersignature; the next turn starts after.
    auto pool = host_node->host.slot_pool();
    while (pool->available() == 0) std::this_thread::sleep_for(100us);
    return std::pair{*first, whole};
  }
};

void BM_MeshTurnFirstToken(benchmark::State& state) {
  Loopback loop(std::chrono::milliseconds(state.range(0)));
  if (!loop.failure.empty()) {
    state.SkipWithError(loop.failure.c_str());
    return;
  }
  double direct_first = 0, direct_all = 0, mesh_first = 0, mesh_all = 0;
  std::vector<double> added;  // per turn, seconds: the mesh's first token less the local server's
  std::int64_t turns = 0;
  loop.to_local = 0;  // not the first turn, which opened the chat
  for (auto _ : state) {
    auto direct = loop.direct_turn();
    auto bought = loop.mesh_turn();
    if (!direct || !bought) {
      const std::string why = !direct ? "direct: " + direct.error() : "mesh: " + bought.error();
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(bought->first);
    direct_first += direct->first;
    direct_all += direct->second;
    mesh_first += bought->first;
    mesh_all += bought->second;
    added.push_back(bought->first - direct->first);
    ++turns;
  }
  if (turns == 0) return;
  const double n = static_cast<double>(turns);
  // The median: on a machine that others share, a turn now and then waits for a core, and the
  // mean would count that wait as the mesh's.
  std::sort(added.begin(), added.end());
  const double added_ms = added[added.size() / 2] * 1000.0;
  state.counters["added_first_mean_ms"] = (mesh_first - direct_first) / n * 1000.0;
  state.counters["direct_first_ms"] = direct_first / n * 1000.0;
  state.counters["mesh_first_ms"] = mesh_first / n * 1000.0;
  state.counters["added_first_ms"] = added_ms;
  state.counters["direct_turn_ms"] = direct_all / n * 1000.0;
  state.counters["mesh_turn_ms"] = mesh_all / n * 1000.0;
  // Of the mesh's time to the first token, how much passed before the host asked its local server.
  state.counters["mesh_to_local_ms"] = loop.to_local / n * 1000.0;
  state.SetLabel(fmt::format("{} build: first token {:+.2f} ms over the mesh, median (goal <= 2 ms): {}", VELK_BUILD_TYPE,
                             added_ms, added_ms <= 2.0 ? "met" : "missed"));
}
// 0: the transport's own cost against an instant local server; 50 and 200: a local model that
// takes that long to its first token, as real ones do. The slow ones run a fixed number of turns:
// left to the library, 200 ms turns would be measured three times, and the median of three says
// little on a shared machine.
BENCHMARK(BM_MeshTurnFirstToken)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshTurnFirstToken)->Arg(50)->Arg(200)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double tenth_highest(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() * 9 / 10];
}

// What a flood of handshakes from many networks adds to the whole turn of a buyer whose
// connection to the host is open and whose chat is under way: the same turns, bought in the open
// conversation, first on a quiet host and then while `threads` threads dial the host from 200
// loopback networks again and again, each dial given up as soon as its first flight is out. The
// argument is the number of flooding threads. The goal is at most 50 ms added to the median turn
// and no turn failed (a failed one counts with the time it took); the label says whether it was
// met and the counters hold both medians, the slowest tenth, the failures, the handshakes dialled
// and the machine's load while the turns ran.
void BM_MeshTurnDuringHandshakeFlood(benchmark::State& state) {
  Loopback loop(std::chrono::milliseconds(0));
  if (!loop.failure.empty()) {
    state.SkipWithError(loop.failure.c_str());
    return;
  }
  auto key = quic::parse_node_key(loop.host_node->node_id);
  const auto candidates = quic::dial_candidates({loop.host_address}, "");
  if (!key || candidates.empty()) {
    state.SkipWithError("no host address");
    return;
  }
  // A turn that waits this long for the next piece of its answer has failed, whatever the cause.
  loop.buyer->buyer.frame_wait = 30s;
  constexpr int kTurns = 30;
  // A turn that fails counts with the time it took; the last failure is kept for the label.
  int failed_turns = 0;
  std::string last_failure;
  const auto turns = [&](std::vector<double>& ms) -> std::optional<std::string> {
    for (int i = 0; i < kTurns; ++i) {
      const auto start = Steady::now();
      auto bought = loop.mesh_turn();
      if (!bought) {
        ++failed_turns;
        last_failure = bought.error();
        ms.push_back(Seconds(Steady::now() - start).count() * 1000.0);
        continue;
      }
      ms.push_back(bought->second * 1000.0);
    }
    return std::nullopt;
  };
  std::vector<double> quiet, flooded;
  double load_before[3] = {0, 0, 0}, load_after[3] = {0, 0, 0};
  int dialled = 0;
  double flood_s = 0;
  for (auto _ : state) {
    (void)turns(quiet);
    if (failed_turns > 0) {
      state.SkipWithError(("quiet: " + last_failure).c_str());
      return;
    }
    testkit::HandshakeFlood flood(*key, candidates, testkit::loopback_networks(200), static_cast<int>(state.range(0)));
    // The flood at full strength before the turns: its dials have filled the host's pool.
    const auto started = Steady::now();
    while (flood.dialled() < 2000 && Steady::now() - started < 60s) std::this_thread::sleep_for(10ms);
    (void)getloadavg(load_before, 3);
    const int dialled_before = flood.dialled();
    const auto turns_start = Steady::now();
    (void)turns(flooded);
    flood_s = Seconds(Steady::now() - turns_start).count();
    dialled = flood.dialled() - dialled_before;
    (void)getloadavg(load_after, 3);
    flood.stop();
    state.SetIterationTime(flood_s);
  }
  const double added = median_of(flooded) - median_of(quiet);
  state.counters["quiet_turn_ms"] = median_of(quiet);
  state.counters["flood_turn_ms"] = median_of(flooded);
  state.counters["quiet_p90_ms"] = tenth_highest(quiet);
  state.counters["flood_p90_ms"] = tenth_highest(flooded);
  state.counters["added_ms"] = added;
  state.counters["dials_per_s"] = flood_s > 0 ? dialled / flood_s : 0;
  state.counters["load_1min"] = (load_before[0] + load_after[0]) / 2;
  state.counters["failed_turns"] = failed_turns;
  const bool met = added <= 50.0 && failed_turns == 0;
  state.SetLabel(fmt::format("{} build: turn {:+.1f} ms during the flood, median (goal <= 50 ms, none failed): {}; "
                             "load {:.1f}{}",
                             VELK_BUILD_TYPE, added, met ? "met" : "missed", (load_before[0] + load_after[0]) / 2,
                             failed_turns ? fmt::format("; {} failed, last: {}", failed_turns, last_failure) : ""));
}
BENCHMARK(BM_MeshTurnDuringHandshakeFlood)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk::mesh::host
