/*
 * Seals a ticket so that only the node dialled can read it, with a signature inside that binds it
 * to one connection. `TicketSealer::seal` signs, puts the signature before the ticket and encrypts
 * both to the node's key; `TicketOpener::open` decrypts and splits them again. Opening does not
 * verify the signature: that takes a separate call to `ticket_signed_by` with the expected owner's
 * key, and both sides must build the same bytes through `signed_part`.
 */
#include "mesh/quic/ticket_box.hpp"

#include <sodium.h>

namespace velk::mesh::quic::detail {

static_assert(kTicketSealBytes == crypto_box_SEALBYTES);
static_assert(kTicketProofBytes == crypto_sign_BYTES);

namespace {

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// What the sender signs: a tag of its own, so no other signature of the node's key can pass for
// one, then the node dialled, the connection's first destination ID and the ticket.
std::string signed_part(const NodeKey& node, std::string_view dcid, std::string_view ticket) {
  std::string out = "velk-mesh-ticket|";
  out.append(reinterpret_cast<const char*>(node.data()), node.size());
  // The length byte fixes where the ID ends: "ab" with "c" and "a" with "bc" would otherwise sign
  // the same bytes. It holds lengths up to 255; QUIC version 1 IDs have at most 20.
  out += static_cast<char>(dcid.size());
  out += dcid;
  out += ticket;
  return out;
}

}  // namespace

TicketSealer::TicketSealer(const shared::Seed& seed) {
  // `sodium_init` returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  ready_ = crypto_sign_seed_keypair(pk.data(), secret_.data(), seed.data()) == 0;
}

TicketSealer::~TicketSealer() { sodium_memzero(secret_.data(), secret_.size()); }

std::expected<std::string, std::string> TicketSealer::seal(const NodeKey& node, std::string_view dcid,
                                                           std::string_view ticket) const {
  if (!ready_) return std::unexpected(std::string("libsodium did not start"));
  std::array<std::uint8_t, 32> curve{};
  // Node keys are Ed25519 signing keys, while sealed boxes need X25519, so the key is converted
  // first; this fails for bytes that are not a valid public key.
  if (crypto_sign_ed25519_pk_to_curve25519(curve.data(), node.data()) != 0)
    return std::unexpected(std::string("the node's key cannot seal a ticket"));
  const std::string message = signed_part(node, dcid, ticket);
  std::string inside(crypto_sign_BYTES, '\0');
  crypto_sign_detached(bytes(inside), nullptr, bytes(message), message.size(), secret_.data());
  inside += ticket;
  // The signature takes 64 bytes and the seal 48, so a 20-byte ticket becomes 84 bytes inside and
  // 132 sealed.
  std::string sealed(inside.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(bytes(sealed), bytes(inside), inside.size(), curve.data()) != 0)
    return std::unexpected(std::string("the ticket could not be sealed"));
  return sealed;
}

bool ticket_signed_by(const NodeKey& owner, const NodeKey& node, std::string_view dcid, const OpenedTicket& opened) {
  // The size is checked first because the verify call takes no signature length and reads a full
  // 64 bytes.
  if (opened.proof.size() != crypto_sign_BYTES || sodium_init() < 0) return false;
  const std::string message = signed_part(node, dcid, opened.ticket);
  return crypto_sign_verify_detached(bytes(opened.proof), bytes(message), message.size(), owner.data()) == 0;
}

TicketOpener::TicketOpener(const shared::Seed& seed) {
  if (sodium_init() < 0) return;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  ready_ = crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) == 0 &&
           crypto_sign_ed25519_pk_to_curve25519(public_.data(), pk.data()) == 0 &&
           crypto_sign_ed25519_sk_to_curve25519(secret_.data(), sk.data()) == 0;
  // Only the converted key is kept; the signing key is wiped even when a step above failed.
  sodium_memzero(sk.data(), sk.size());
}

TicketOpener::~TicketOpener() { sodium_memzero(secret_.data(), secret_.size()); }

std::optional<OpenedTicket> TicketOpener::open(std::string_view sealed) const {
  // Needs more than 112 bytes, which keeps the subtraction below from wrapping and refuses an
  // empty ticket.
  if (!ready_ || sealed.size() <= crypto_box_SEALBYTES + crypto_sign_BYTES) return std::nullopt;
  std::string inside(sealed.size() - crypto_box_SEALBYTES, '\0');
  // Fails when the bytes were altered or sealed to another node's key.
  if (crypto_box_seal_open(bytes(inside), bytes(sealed), sealed.size(), public_.data(), secret_.data()) != 0)
    return std::nullopt;
  OpenedTicket opened;
  opened.proof = inside.substr(0, crypto_sign_BYTES);
  opened.ticket = inside.substr(crypto_sign_BYTES);
  sodium_memzero(bytes(inside), inside.size());
  return opened;
}

}  // namespace velk::mesh::quic::detail
