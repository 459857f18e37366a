#include "mesh/quic/ticket_box.hpp"

#include <sodium.h>

namespace velk::mesh::quic::detail {

static_assert(kTicketSealBytes == crypto_box_SEALBYTES);

namespace {

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::expected<std::string, std::string> seal_ticket(const NodeKey& node, std::string_view ticket) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium did not start"));
  std::array<std::uint8_t, 32> curve{};
  if (crypto_sign_ed25519_pk_to_curve25519(curve.data(), node.data()) != 0)
    return std::unexpected(std::string("the node's key cannot seal a ticket"));
  std::string sealed(ticket.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(bytes(sealed), bytes(ticket), ticket.size(), curve.data()) != 0)
    return std::unexpected(std::string("the ticket could not be sealed"));
  return sealed;
}

TicketOpener::TicketOpener(const shared::Seed& seed) {
  if (sodium_init() < 0) return;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  ready_ = crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) == 0 &&
           crypto_sign_ed25519_pk_to_curve25519(public_.data(), pk.data()) == 0 &&
           crypto_sign_ed25519_sk_to_curve25519(secret_.data(), sk.data()) == 0;
  sodium_memzero(sk.data(), sk.size());
}

TicketOpener::~TicketOpener() { sodium_memzero(secret_.data(), secret_.size()); }

std::optional<std::string> TicketOpener::open(std::string_view sealed) const {
  if (!ready_ || sealed.size() <= crypto_box_SEALBYTES) return std::nullopt;
  std::string ticket(sealed.size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(bytes(ticket), bytes(sealed), sealed.size(), public_.data(), secret_.data()) != 0)
    return std::nullopt;
  return ticket;
}

}  // namespace velk::mesh::quic::detail
