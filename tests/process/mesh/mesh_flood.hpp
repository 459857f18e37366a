#pragma once
// A flood of connections from fresh keys of the test's own, none of which ever shows a
// reservation: flooding threads each make new keys one after the other, from their share of the
// source addresses in turn, and keep the newest connections they got open. Beside it the
// testkit's flood of handshakes that never finish.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/quic/endpoint.hpp"
#include "testkit/mesh_flood.hpp"
#include "process/mesh/mesh_hostile_fixture.hpp"

namespace velk::app::testing {

class KeyFlood {
 public:
  // Each thread keeps its newest 24 connections: with 16 threads or more, more than a host has
  // room for.
  static constexpr std::size_t kKeptPerThread = 24;

  KeyFlood(const mesh::quic::NodeKey& host, std::vector<mesh::quic::SocketAddress> candidates,
           std::vector<std::string> addresses, int threads)
      : host_(host), candidates_(std::move(candidates)), addresses_(std::move(addresses)),
        kept_(static_cast<std::size_t>(threads)) {
    for (int i = 0; i < threads; ++i) flood_.emplace_back([this, i, threads] { run(i, threads); });
  }
  ~KeyFlood() { stop(); }
  KeyFlood(const KeyFlood&) = delete;
  KeyFlood& operator=(const KeyFlood&) = delete;

  int made() const { return made_; }
  int connected() const { return connected_; }
  // Once `more` further keys have got in, no new key dials (those under way still finish) until
  // resumed; the connections stay open. The flood's own threads keep the count, so a test thread
  // that a loaded machine holds back cannot let more in.
  void pause_after(int more) { pause_at_ = connected_ + more; }
  void resume() { pause_at_ = 0; }
  // The flood's connections the host still holds.
  std::size_t still_open() {
    std::lock_guard lock(kept_mutex_);
    std::size_t open = 0;
    for (const auto& list : kept_)
      for (const auto& key : list)
        if (key.connection && !key.connection->closed()) ++open;
    return open;
  }
  void stop() {
    stop_ = true;
    flood_.clear();
  }

 private:
  // One flooding key: an endpoint of its own (its key made from the numbers) and its connection,
  // if it got one.
  struct Key {
    std::shared_ptr<mesh::quic::Endpoint> endpoint;
    std::optional<mesh::quic::Connection> connection;
  };

  std::optional<Key> key_from(const std::string& address, int thread, int n) const {
    mesh::quic::EndpointOptions options;
    options.seed = seed_of(0);
    options.seed[0] = static_cast<std::uint8_t>(thread);
    options.seed[1] = static_cast<std::uint8_t>(n);
    options.seed[2] = static_cast<std::uint8_t>(n >> 8);
    options.seed[3] = 0xF1;
    options.seed[4] = static_cast<std::uint8_t>(n >> 16);
    options.bind = address + ":0";
    auto endpoint = mesh::quic::Endpoint::bind(options);
    if (!endpoint) return std::nullopt;
    Key key{*endpoint, std::nullopt};
    if (auto c = (*endpoint)->connect(host_, candidates_, std::chrono::seconds(3))) key.connection = *c;
    return key;
  }

  void run(int i, int threads) {
    // A flood comes from other computers: here its senders (and the endpoints they open, which
    // inherit this) share the host's processors, so on a busy machine they yield to the programs.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    for (int n = 0; !stop_; ++n) {
      if (const int at = pause_at_; at > 0 && connected_ >= at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const std::size_t at = (static_cast<std::size_t>(n) * threads + i) % addresses_.size();
      auto key = key_from(addresses_[at], i, n);
      ++made_;
      // Only a key that got in takes the place of an older one: the flood never lets go of a
      // connection the host gave it.
      if (!key || !key->connection) continue;
      ++connected_;
      std::deque<Key> dropped;
      std::lock_guard lock(kept_mutex_);
      auto& kept = kept_[static_cast<std::size_t>(i)];
      kept.push_back(std::move(*key));
      while (kept.size() > kKeptPerThread) {
        dropped.push_back(std::move(kept.front()));
        kept.pop_front();
      }
    }
  }

  const mesh::quic::NodeKey host_;
  const std::vector<mesh::quic::SocketAddress> candidates_;
  const std::vector<std::string> addresses_;
  std::atomic<bool> stop_{false};
  std::atomic<int> made_{0}, connected_{0}, pause_at_{0};
  std::mutex kept_mutex_;
  std::vector<std::deque<Key>> kept_;
  std::vector<std::jthread> flood_;  // last: its threads end before the rest goes
};

using testkit::HandshakeFlood;

inline std::vector<std::string> networks(int count) { return testkit::loopback_networks(count); }
inline std::vector<std::string> two_hundred_networks() { return networks(200); }

}  // namespace velk::app::testing
