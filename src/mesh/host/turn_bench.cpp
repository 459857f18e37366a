// What the mesh adds to one streamed chat turn: the time to the first answer token when a buyer
// asks a host over loopback QUIC (the host's announce, accept loop and serving, reaching the stub
// local model server) against the same turn asked of that local model server directly. The
// argument is the local model's own wait before its first token (prompt processing), in
// milliseconds. The goal is at most 10 % more time to the first token; each run says in its label
// whether it was met, and the counters hold both times and, for the mesh, the part that passed
// before the host asked its local server (the fixed cost of the mesh: a fresh stream per turn, the
// reservation check, the host's bookkeeping).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "mesh/host/announce.hpp"
#include "mesh/node/stream.hpp"
#include "net/http_client.hpp"
#include "shared/signatures.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/stub_server.hpp"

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

// A host announced to a stub cloud and serving from a stub local model server, and a buyer
// connected to it; both in this process on loopback.
struct Loopback {
  testkit::CloudLinkStub cloud;
  testkit::OllamaStub local;
  std::filesystem::path dir;
  std::shared_ptr<Mesh> host_node;
  std::unique_ptr<Host> host;
  std::unique_ptr<Mesh> buyer;
  quic::Connection connection;
  std::string failure;
  std::uint64_t turns = 0;
  // When the local server last got a chat request (steady clock, nanoseconds), and the sum over
  // the mesh turns of the time from the buyer's first frame to that moment.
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
    buyer = std::make_unique<Mesh>(seed_of(2), options);
    Provider provider;
    provider.endpoint = host_node->node_id;
    for (const auto& a : body["addrs"]) provider.addrs.push_back(a);
    auto connected = connect(*buyer, provider);
    if (!connected) {
      failure = "connect: " + connected.error();
      return;
    }
    connection = *connected;
  }
  ~Loopback() {
    connection = {};
    host.reset();
    // A serving task may still be saving the last receipt.
    std::error_code ec;
    for (int i = 0; i < 50 && !std::filesystem::remove_all(dir, ec) && ec; ++i) std::this_thread::sleep_for(10ms);
  }

  std::vector<nlohmann::json> messages() const {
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

  // The same turn bought from the host: hello with a fresh reservation, the chat, the deltas, the
  // host's receipt and the buyer's countersignature.
  std::expected<std::pair<double, double>, std::string> mesh_turn() {
    const std::string n = std::to_string(++turns);
    Signed reservation;
    reservation.body = Reservation{"res-" + n, buyer->node_id, host_node->node_id, kModel, 1000, 2000,
                                   1'000'000'000, 9'999'999'999};
    reservation.key = cloud.mesh_server_key();
    reservation.sig = cloud.mesh_sign(reservation_signing_bytes(reservation.body));
    const auto start = Steady::now();
    auto stream = connection.open_bi();
    if (!stream) return std::unexpected(stream.error());
    if (auto sent = send_frame(*stream, msg::Hello{reservation}); !sent) return std::unexpected(sent.error());
    if (auto sent = send_frame(*stream, msg::Start{"chat-" + n, kModel, messages(), nlohmann::json::object()}); !sent)
      return std::unexpected(sent.error());
    FrameReader reader(*stream);
    std::optional<double> first;
    for (;;) {
      auto frame = read_frame(reader);
      if (!frame) return std::unexpected(frame.error());
      if (!*frame) return std::unexpected(std::string("stream ended"));
      if (auto* delta = std::get_if<msg::Delta>(&**frame)) {
        if (!first && !delta->text.empty()) {
          first = Seconds(Steady::now() - start).count();
          to_local += Seconds(Steady::time_point(Steady::duration(asked_at.load())) - start).count();
        }
      } else if (auto* done = std::get_if<msg::Done>(&**frame)) {
        const std::string payload = receipt_signing_payload(done->receipt);
        if (!shared::verify_hex(host_node->node_id, payload, done->host_sig))
          return std::unexpected(std::string("receipt not signed by the host"));
        (void)send_frame(reader.stream(), msg::Ack{"chat-" + n, shared::sign_hex(buyer->secret, payload)});
        (void)reader.stream().finish();
        const double whole = Seconds(Steady::now() - start).count();
        // The host finishes its side once it has the countersignature; the next turn starts after.
        while (auto rest = read_frame(reader)) {
          if (!*rest) break;
        }
        // ... and gives its slot on the local server back once the receipt is saved.
        auto pool = host_node->host.slot_pool();
        while (pool->available() == 0) std::this_thread::sleep_for(100us);
        if (!first) return std::unexpected(std::string("no answer text"));
        return std::pair{*first, whole};
      } else if (auto* error = std::get_if<msg::Error>(&**frame)) {
        return std::unexpected(error->code + ": " + error->message);
      }
    }
  }
};

void BM_MeshTurnFirstToken(benchmark::State& state) {
  Loopback loop(std::chrono::milliseconds(state.range(0)));
  if (!loop.failure.empty()) {
    state.SkipWithError(loop.failure.c_str());
    return;
  }
  double direct_first = 0, direct_all = 0, mesh_first = 0, mesh_all = 0;
  std::int64_t turns = 0;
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
    ++turns;
  }
  if (turns == 0) return;
  const double overhead = (mesh_first - direct_first) / direct_first * 100.0;
  state.counters["direct_first_ms"] = direct_first / static_cast<double>(turns) * 1000.0;
  state.counters["mesh_first_ms"] = mesh_first / static_cast<double>(turns) * 1000.0;
  state.counters["direct_turn_ms"] = direct_all / static_cast<double>(turns) * 1000.0;
  state.counters["mesh_turn_ms"] = mesh_all / static_cast<double>(turns) * 1000.0;
  state.counters["first_token_overhead_pct"] = overhead;
  // Of the mesh's time to the first token, how much passed before the host asked its local server.
  state.counters["mesh_to_local_ms"] = loop.to_local / static_cast<double>(turns) * 1000.0;
  state.SetLabel(fmt::format("first token {:+.1f} % over the mesh (goal <= 10 %): {}", overhead,
                             overhead <= 10.0 ? "met" : "missed"));
}
// 0: the transport's own cost against an instant local server; 50 and 200: a local model that
// takes that long to its first token, as real ones do.
BENCHMARK(BM_MeshTurnFirstToken)->Arg(0)->Arg(50)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk::mesh::host
