#pragma once
// A connection's ticket travels sealed to the node it is for: an anonymous box (libsodium's sealed
// box, X25519 with XSalsa20-Poly1305) to the curve key that node's Ed25519 key maps to, so only
// that node reads it and nobody on the path learns what it says or whose it is. Inside the box the
// sender signs the ticket together with the node dialled and the connection's first destination
// ID: the box proves from the first flight on that its sender holds the key the ticket names, for
// that one connection only. A copy of the ticket sent by another key carries no such signature,
// and a copy of the whole box is of use only on the connection it was made for.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/quic/tls_identity.hpp"

namespace velk::mesh::quic::detail {

// What sealing adds to a ticket: the sender's one-time public key and the box's tag, and inside
// the box the sender's signature.
inline constexpr std::size_t kTicketSealBytes = 48;
inline constexpr std::size_t kTicketProofBytes = 64;

// A node's signing key for the tickets it sends, made from its seed and wiped when it goes.
class TicketSealer {
 public:
  explicit TicketSealer(const shared::Seed& seed);
  ~TicketSealer();
  TicketSealer(const TicketSealer&) = delete;
  TicketSealer& operator=(const TicketSealer&) = delete;

  // `ticket`, signed for a connection to `node` whose first destination ID is `dcid`, sealed to
  // `node`; an error text when that key maps to no curve key.
  std::expected<std::string, std::string> seal(const NodeKey& node, std::string_view dcid, std::string_view ticket) const;

 private:
  std::array<std::uint8_t, 64> secret_{};
  bool ready_ = false;
};

// A box opened: the ticket and the sender's signature over it.
struct OpenedTicket {
  std::string ticket;
  std::string proof;
};

// Whether `opened` was signed by `owner` for a connection to `node` whose first destination ID is
// `dcid`.
bool ticket_signed_by(const NodeKey& owner, const NodeKey& node, std::string_view dcid, const OpenedTicket& opened);

// Opens tickets sealed to one node with its curve key pair, made from the node's seed and wiped
// when the opener goes.
class TicketOpener {
 public:
  explicit TicketOpener(const shared::Seed& seed);
  ~TicketOpener();
  TicketOpener(const TicketOpener&) = delete;
  TicketOpener& operator=(const TicketOpener&) = delete;

  // The ticket inside and its signature; none when the box was sealed to another node, changed,
  // or is no box.
  std::optional<OpenedTicket> open(std::string_view sealed) const;

 private:
  std::array<std::uint8_t, 32> public_{}, secret_{};
  bool ready_ = false;
};

}  // namespace velk::mesh::quic::detail
