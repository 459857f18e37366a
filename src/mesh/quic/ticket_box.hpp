#pragma once
// A connection's ticket travels sealed to the node it is for: an anonymous box (libsodium's sealed
// box, X25519 with XSalsa20-Poly1305) to the curve key that node's Ed25519 key maps to, so only
// that node reads it and nobody on the path learns what it says or whose it is.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/quic/tls_identity.hpp"

namespace velk::mesh::quic::detail {

// What sealing adds to a ticket: the sender's one-time public key and the box's tag.
inline constexpr std::size_t kTicketSealBytes = 48;

// `ticket` sealed to `node`; an error text when its key maps to no curve key.
std::expected<std::string, std::string> seal_ticket(const NodeKey& node, std::string_view ticket);

// Opens tickets sealed to one node with its curve key pair, made from the node's seed and wiped
// when the opener goes.
class TicketOpener {
 public:
  explicit TicketOpener(const shared::Seed& seed);
  ~TicketOpener();
  TicketOpener(const TicketOpener&) = delete;
  TicketOpener& operator=(const TicketOpener&) = delete;

  // The ticket inside; none when the box was sealed to another node, changed, or is no box.
  std::optional<std::string> open(std::string_view sealed) const;

 private:
  std::array<std::uint8_t, 32> public_{}, secret_{};
  bool ready_ = false;
};

}  // namespace velk::mesh::quic::detail
