#pragma once
// Crossing NATs. A node keeps a websocket to the relay the cloud named at registration (and to a
// host's relay when it dials one): packets for a peer it cannot reach directly travel over it,
// the cloud tells the node which public address its NAT gives its socket, and peers ask each
// other through it to open their NATs (UDP hole punching) before they dial directly.
//
// The relay protocol, on the websocket at the relay's address ("ws://" or "wss://"; upgraded
// with "authorization: Bearer <login token>" and the cloud link's headers):
//   node -> relay  text   {"t":"hello","node":<id>,"sig":<hex>,"ts":<unix s>}, the signature over
//                         "velk-mesh-relay|<id>|<ts>" with the node's key
//   relay -> node  text   {"t":"welcome","udp":"<ip:port>"}: where the cloud reflects a node's
//                         public address back ("" when it does not)
//   node -> relay  text   {"t":"punch","to":<peer id>,"addrs":[<ip:port>...]}: the peer is asked
//                         to open its NAT towards these addresses
//   relay -> node  text   {"t":"punch","from":<peer id>,"addrs":[...]}
//   node -> relay  binary 32-byte key of the destination node, then one QUIC datagram
//   relay -> node  binary 32-byte key of the sending node, then its datagram
// and on the endpoint's UDP socket (datagrams whose first byte is 0, never a QUIC packet):
//   node -> reflector  "\0VELK-STUN" and 16 random bytes
//   reflector -> node  the same 26 bytes, then the address the reflector saw as text
//   node -> peer       "\0VELK-PUNCH" and the node's 32-byte key (opens the sender's NAT)
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/node/cloud.hpp"
#include "mesh/quic/endpoint.hpp"
#include "shared/signatures.hpp"

namespace velk::mesh {

inline constexpr std::string_view kStunMagic{"\0VELK-STUN", 10};
inline constexpr std::string_view kPunchMagic{"\0VELK-PUNCH", 11};

// A relay address the node can use: a websocket address (plain only to this computer, like every
// cloud request that carries the login).
bool is_relay_url(std::string_view relay);

class RelayLink;

// The node's relay links, by relay address, and which link reaches which peer. Made with the
// endpoint; the endpoint's tunnel and its raw datagrams are bound to it.
class Relays : public std::enable_shared_from_this<Relays> {
 public:
  struct Options {
    shared::Seed seed{};
    std::string node_id;
    // The wait for a new link's welcome, and the pauses of punching and of probing the public
    // address; the defaults are the real values.
    std::chrono::milliseconds ready_wait{8'000};
    std::chrono::milliseconds probe_every{20'000};
  };
  static std::shared_ptr<Relays> attach(std::shared_ptr<quic::Endpoint> endpoint, Options options);
  ~Relays();

  // The link to `url`, opened with this login when there is none; none when the address is no
  // relay address. Waits up to ready_wait for a new link's welcome (it is used either way).
  std::shared_ptr<RelayLink> link(const std::string& url, const CloudAccess& access);
  // Peer `peer` is reached over `link`: packets for it go there.
  void route(const quic::NodeKey& peer, const std::shared_ptr<RelayLink>& link);
  // Closes every link.
  void close();

  // Called by the endpoint and the links.
  void tunnel_send(const quic::NodeKey& peer, std::string datagram);
  void raw_received(const quic::SocketAddress& from, std::string_view datagram);
  void punch_requested(const quic::NodeKey& peer, const std::vector<std::string>& addrs);
  void send_probe(const quic::SocketAddress& reflector);
  // A relay named a reflector: the public address is coming.
  void expect_public_address();
  // Waits up to `limit` for the public address when a relay named a reflector (a peer asked to
  // punch must know where this node's NAT lets it in); at once otherwise.
  void wait_public_address(std::chrono::milliseconds limit);

  const Options& options() const { return options_; }
  std::weak_ptr<quic::Endpoint> endpoint() const { return endpoint_; }

 private:
  Relays(std::shared_ptr<quic::Endpoint> endpoint, Options options);

  std::weak_ptr<quic::Endpoint> endpoint_;
  Options options_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RelayLink>> links_;  // relay address -> link
  std::map<quic::NodeKey, std::weak_ptr<RelayLink>> routes_;
  std::string probe_nonce_;
  std::condition_variable public_known_cv_;
  bool reflector_named_ = false;
  bool public_known_ = false;
  // Punch requests answered in the last minute, so that peers cannot make this node spray
  // datagrams at whatever addresses they name.
  std::vector<std::chrono::steady_clock::time_point> punches_;
};

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  ~RelayLink();
  bool ready() const;
  bool wait_ready(std::chrono::milliseconds limit) const;
  // Asks `peer` (through the relay) to open its NAT towards `addrs`.
  void request_punch(const quic::NodeKey& peer, const std::vector<std::string>& addrs);
  void send(const quic::NodeKey& peer, std::string datagram);
  void close();

  struct Impl;
  explicit RelayLink(std::unique_ptr<Impl> impl);

 private:
  friend class Relays;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::mesh
