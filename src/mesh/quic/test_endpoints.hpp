#pragma once
// What the transport's tests share: endpoints on loopback with short handshakes, waits for an
// event, frame prefixes and whole reads.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "mesh/quic/endpoint.hpp"
#include "mesh/quic/udp_forwarder_test_helper.hpp"

namespace velk::mesh::quic::testing {

using namespace std::chrono_literals;

inline shared::Seed seed_of(std::uint8_t fill) {
  shared::Seed seed{};
  seed.fill(fill);
  return seed;
}

// Generous, since CI runs many test binaries at once.
inline constexpr auto connect_limit = 20s;

inline Timeouts test_timeouts() {
  Timeouts t;
  t.handshake = 5s;
  return t;
}

inline std::shared_ptr<Endpoint> make_endpoint(std::uint8_t fill, Timeouts t = test_timeouts(),
                                               std::function<bool(const NodeKey&)> accept_peer = {}) {
  EndpointOptions o;
  o.seed = seed_of(fill);
  o.bind = "127.0.0.1:0";
  o.timeouts = t;
  o.accept_peer = std::move(accept_peer);
  auto e = Endpoint::bind(std::move(o));
  if (!e) ADD_FAILURE() << e.error();
  return e ? *e : nullptr;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen());
  return out;
}

inline std::expected<std::string, std::string> read_all(Stream& s) {
  std::string all;
  for (;;) {
    auto chunk = s.read(65536);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return all;
    all += *chunk;
  }
}

inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

inline std::string prefix_of(std::uint32_t length) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
}

// The first datagram node `fill` sends when it dials `host` with `ticket` (its first Initial
// packet), caught on the way: nobody answers it. Empty when none came within the wait.
inline std::string first_initial(std::uint8_t fill, const NodeKey& host, std::string_view ticket = {}) {
  auto client = make_endpoint(fill);
  if (!client) return {};
  UdpForwarder path(*parse_socket_address("127.0.0.1:1"));
  path.drop_replies(true);
  auto dial = std::async(std::launch::async, [&] { return client->connect(host, {path.address()}, connect_limit, ticket); });
  const bool caught = eventually([&] { return !path.from_client().empty(); });
  client->close();  // the dial returns at once
  (void)dial.get();
  return caught ? path.from_client().front() : std::string();
}

}  // namespace velk::mesh::quic::testing
