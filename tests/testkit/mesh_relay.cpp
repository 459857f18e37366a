// The stub cloud's mesh relay: the websocket protocol of mesh/node/relay.hpp and the UDP address
// reflector, as the real cloud serves them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "shared/signatures.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::testkit {

using json = nlohmann::json;

namespace {

// "<ip>:<port>", an IPv6 address in brackets.
std::string address_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

}  // namespace

struct CloudLinkStub::RelayShared {
  mutable std::mutex mutex;
  RelayStats stats;
  std::map<std::string, std::weak_ptr<WsPeer>> nodes;  // node id -> its link
  std::map<const WsPeer*, std::string> names;          // link -> node id
  bool held = false;
  int udp = -1;
  std::string udp_address;
  std::atomic<bool> stopping{false};
  std::thread reflector;

  ~RelayShared() {
    stopping = true;
    if (reflector.joinable()) reflector.join();
    if (udp >= 0) ::close(udp);
  }

  void reflect() {
    char buf[2048];
    while (!stopping) {
      pollfd p{udp, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      auto n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 26 || std::string_view(buf, 10) != std::string_view("\0VELK-STUN", 10)) continue;
      const std::string answer = std::string(buf, 26) + address_text(from);
      ::sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      std::lock_guard lock(mutex);
      ++stats.probes;
    }
  }
};

void CloudLinkStub::serve_mesh_relay(const std::string& udp_host) {
  auto relay = std::make_shared<RelayShared>();
  relay->udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, udp_host.c_str(), &a.sin_addr);
  ::bind(relay->udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(relay->udp, reinterpret_cast<sockaddr*>(&a), &length);
  relay->udp_address = udp_host + ":" + std::to_string(ntohs(a.sin_port));
  relay->reflector = std::thread([r = relay.get()] { r->reflect(); });
  relay_ = relay;

  std::weak_ptr<RelayShared> weak = relay;
  auto check = [this](const RecordedRequest& r) -> std::optional<Reply> {
    if (!authorized(r)) return json_reply({{"error", "unauthorized"}}, 401);
    return std::nullopt;
  };
  auto on_frame = [this, weak](const std::shared_ptr<WsPeer>& peer, const WsFrame& frame) {
    auto r = weak.lock();
    if (!r) return;
    if (frame.binary) {
      // 32-byte destination key, then the datagram: passed on as the source key and the datagram.
      if (frame.data.size() <= 32) return;
      std::shared_ptr<WsPeer> to;
      std::string from;
      const std::string dest = shared::hex_encode(std::string_view(frame.data).substr(0, 32));
      {
        std::lock_guard lock(r->mutex);
        auto name = r->names.find(peer.get());
        if (name == r->names.end() || r->held) return;
        from = name->second;
        if (auto found = r->nodes.find(dest); found != r->nodes.end()) to = found->second.lock();
        if (!to) return;
        ++r->stats.packets[{from, dest}];
      }
      auto key = shared::hex_decode(from);
      if (!key || key->size() != 32) return;
      to->send_binary(*key + frame.data.substr(32));
      return;
    }
    json m = json::parse(frame.data, nullptr, false);
    if (!m.is_object()) return;
    const std::string kind = m.value("t", "");
    if (kind == "hello") {
      const std::string node = m.value("node", "");
      const std::int64_t ts = m.value("ts", std::int64_t{0});
      const std::string text = "velk-mesh-relay|" + node + "|" + std::to_string(ts);
      if (!shared::verify_hex(node, text, m.value("sig", ""))) {
        peer->close();
        return;
      }
      {
        std::lock_guard lock(r->mutex);
        r->nodes[node] = peer;
        r->names[peer.get()] = node;
        r->stats.nodes.push_back(node);
      }
      peer->send_json({{"t", "welcome"}, {"udp", r->udp_address}});
    } else if (kind == "punch") {
      std::shared_ptr<WsPeer> to;
      std::string from;
      {
        std::lock_guard lock(r->mutex);
        auto name = r->names.find(peer.get());
        if (name == r->names.end()) return;
        from = name->second;
        r->stats.punches.push_back({{"addrs", m.value("addrs", json::array())}, {"from", from}, {"to", m.value("to", "")}});
        if (r->held) return;
        if (auto found = r->nodes.find(m.value("to", "")); found != r->nodes.end()) to = found->second.lock();
      }
      if (to) to->send_json({{"addrs", m.value("addrs", json::array())}, {"from", from}, {"t", "punch"}});
    }
  };
  ws_route("/api/mesh/relay", check, {}, on_frame);
}

CloudLinkStub::RelayStats CloudLinkStub::relay_stats() const {
  if (!relay_) return {};
  std::lock_guard lock(relay_->mutex);
  return relay_->stats;
}

std::string CloudLinkStub::relay_udp_address() const { return relay_ ? relay_->udp_address : std::string(); }

void CloudLinkStub::hold_relay(bool held) {
  if (!relay_) return;
  std::lock_guard lock(relay_->mutex);
  relay_->held = held;
}

}  // namespace velk::testkit
