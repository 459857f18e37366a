#pragma once
// A sharing host in the running program under peers of the test's own: the host's address and
// key as it announced them, reservations signed with the stub cloud's key, one paying turn timed
// from its stream's opening to the receipt, and the host process's threads and memory sampled
// while something happens to it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <fstream>
#include <functional>
#include <thread>

#include "process/mesh/mesh_program_fixture.hpp"
#include "mesh/node/node.hpp"
#include "mesh/node/stream.hpp"
#include "shared/signatures.hpp"

namespace velk::app::testing {

// "Threads:" and "VmRSS:" (kB) of a process, from /proc/<pid>/status.
struct Usage {
  long threads = 0;
  long rss_kb = 0;
};
inline Usage usage_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Usage u;
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> u.threads;
    if (key == "VmRSS:") in >> u.rss_kb;
    std::string rest;
    std::getline(in, rest);
  }
  return u;
}

// The highest threads and memory of a process while it lives.
class UsagePeak {
 public:
  UsagePeak(pid_t pid, Usage start) : peak_(start), thread_([this, pid](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const Usage now = usage_of(pid);
      {
        std::lock_guard lock(mutex_);
        peak_.threads = std::max(peak_.threads, now.threads);
        peak_.rss_kb = std::max(peak_.rss_kb, now.rss_kb);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  Usage stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  Usage peak_;
  std::jthread thread_;
};

// Runs `stop` when it goes, however the test ends: peers' threads declared before it are told to
// end before they are joined.
class OnExit {
 public:
  explicit OnExit(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~OnExit() { stop_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> stop_;
};

inline std::string frame_prefix(std::uint32_t length) {
  std::string p(4, '\0');
  p[0] = static_cast<char>(length >> 24);
  p[1] = static_cast<char>(length >> 16);
  p[2] = static_cast<char>(length >> 8);
  p[3] = static_cast<char>(length);
  return p;
}

inline shared::Seed seed_of(std::uint8_t fill) {
  shared::Seed seed{};
  seed.fill(fill);
  return seed;
}

class MeshHostileProgram : public MeshHostProgram {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-hostile", true));
    serve_shared_model();
    use_stub_cloud();
  }

  // The sharing host as its first announce shows it.
  struct SharingHost {
    pid_t pid = -1;
    Page page;
    std::string id;
    mesh::Provider provider;  // on loopback
    mesh::quic::NodeKey key{};
    std::vector<mesh::quic::SocketAddress> candidates;
    std::string port;
  };
  std::optional<SharingHost> start_host() {
    SharingHost host;
    auto page = start_sharing(&host.pid);
    if (!page) return std::nullopt;
    host.page = *page;
    if (!wait_until([&] { return !stub_.requests_to("/api/mesh/announce").empty(); })) return std::nullopt;
    const nlohmann::json body = stub_.requests_to("/api/mesh/announce")[0].json();
    host.id = body["endpoint"];
    const std::string address = body["addrs"].at(0);
    host.port = address.substr(address.rfind(':') + 1);
    host.provider.endpoint = host.id;
    host.provider.addrs = {"127.0.0.1:" + host.port};
    auto key = mesh::quic::parse_node_key(host.id);
    if (!key) return std::nullopt;
    host.key = *key;
    host.candidates = mesh::quic::dial_candidates(host.provider.addrs, "");
    return host;
  }

  // A reservation of llama3 at `host` for `buyer` (its node id), as the cloud signs it.
  mesh::Signed reservation_for(const std::string& buyer, const std::string& host, const std::string& id) const {
    mesh::Signed reservation;
    reservation.body = mesh::Reservation{id, buyer, host, "llama3", 100, 200, 100'000, 9'999'999'999};
    reservation.key = stub_.mesh_server_key();
    reservation.sig = stub_.mesh_sign(mesh::reservation_signing_bytes(reservation.body));
    return reservation;
  }

  // The host at rest: the same number of threads on two looks a moment apart.
  Usage at_rest(pid_t pid) {
    Usage idle;
    EXPECT_TRUE(wait_until([&] {
      const Usage a = usage_of(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      idle = usage_of(pid);
      return idle.threads == a.threads && idle.threads > 0;
    }));
    return idle;
  }

  // One paying turn of the test's buyer on its own reservation; the seconds it took from the
  // stream's opening to the receipt, or the failure. `on_first` runs when the host's first frame
  // comes: by then the host has checked the reservation and the connection is proven.
  std::expected<double, std::string> paid_turn(mesh::quic::Connection& connection, mesh::Mesh& buyer,
                                               const std::string& host_id, int n,
                                               const std::function<void()>& on_first = {}) {
    const mesh::Signed reservation = reservation_for(buyer.node_id, host_id, "res-" + std::to_string(n));
    ollama_.push_chat(testkit::OllamaStub::ndjson_reply(
        {{{"message", {{"role", "assistant"}, {"content", "served"}}}, {"done", false}},
         {{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"prompt_eval_count", 5}, {"eval_count", 2}}}));
    const auto start = Clock::now();
    auto stream = connection.open_bi();
    if (!stream) return std::unexpected(stream.error());
    const std::string chat = "paid-" + std::to_string(n);
    if (!mesh::send_frame(*stream, mesh::msg::Hello{reservation}) ||
        !mesh::send_frame(*stream,
                          mesh::msg::Start{chat, "llama3", {nlohmann::json{{"role", "user"}, {"content", "hi"}}}, {}}))
      return std::unexpected(std::string("send failed"));
    mesh::TimedFrameReader reader(*stream);
    for (bool first = true;; first = false) {
      auto m = reader.next(Clock::now() + std::chrono::seconds(60));
      if (first && on_first) on_first();
      if (!m) return std::unexpected(m.error());
      if (auto* e = std::get_if<mesh::msg::Error>(&*m)) return std::unexpected(e->code + ": " + e->message);
      if (auto* d = std::get_if<mesh::msg::Done>(&*m)) {
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        (void)mesh::send_frame(*stream, mesh::msg::Ack{chat, shared::sign_hex(buyer.secret,
                                                                              mesh::receipt_signing_payload(d->receipt))});
        (void)stream->finish();
        return took;
      }
    }
  }
};

}  // namespace velk::app::testing
