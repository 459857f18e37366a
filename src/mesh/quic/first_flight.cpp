/*
 * Finds the ticket in a client's first QUIC packet without setting up a connection. The packet's
 * header is parsed, its keys are derived from the destination ID it carries, and the decrypted
 * frames are joined into the start of a TLS ClientHello, whose extensions are then walked for the
 * wanted type. Each step feeds the next, and any packet that doesn't fit ends the search with
 * nullopt. Nothing is kept between calls.
 */
#include "mesh/quic/first_flight.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstring>
#include <algorithm>
#include <map>

namespace velk::mesh::quic::detail {

namespace {

// QUIC version 1's salt for the Initial secrets (RFC 9001, 5.2).
constexpr std::array<std::uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// The AES-GCM tag closes the sealed payload, so the plaintext is this much shorter than the
// ciphertext.
constexpr std::size_t kTagBytes = 16;
// More than any hello this endpoint takes carries in its first packet.
constexpr std::size_t kMostHelloBytes = 1 << 16;

// The datum borrows the bytes instead of copying them, so they must outlive the GnuTLS call. The
// const_cast is there because gnutls_datum_t holds a non-const pointer even for input.
gnutls_datum_t datum(const void* data, std::size_t length) {
  return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(data)), static_cast<unsigned>(length)};
}

// TLS 1.3's HKDF-Expand-Label with an empty context.
bool expand_label(const std::array<std::uint8_t, 32>& secret, std::string_view label, std::uint8_t* out,
                  std::size_t length) {
  // Layout: output length in two bytes, label length in one, the label, then a zero for the empty
  // context. For "quic key" and 16 bytes that is 00 10, 0e, the 14 characters of "tls13 quic key",
  // 00.
  std::string info;
  info += static_cast<char>(length >> 8);
  info += static_cast<char>(length & 0xff);
  const std::string full = "tls13 " + std::string(label);
  info += static_cast<char>(full.size());
  info += full;
  info += '\0';
  const auto key = datum(secret.data(), secret.size());
  const auto in = datum(info.data(), info.size());
  return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &in, out, length) == 0;
}

// Reads a variable-length integer at `at`, moving past it; false when the bytes run out.
bool varint(const std::uint8_t* data, std::size_t end, std::size_t& at, std::uint64_t& value) {
  if (at >= end) return false;
  // The top two bits of the first byte choose 1, 2, 4 or 8 bytes; the rest is the value, high byte
  // first. 0x40 0x19 is thus two bytes holding 25.
  const std::size_t bytes = std::size_t{1} << (data[at] >> 6);
  if (end - at < bytes) return false;
  value = data[at] & 0x3f;
  for (std::size_t i = 1; i < bytes; ++i) value = (value << 8) | data[at + i];
  at += bytes;
  return true;
}

// The client's Initial keys for destination ID `dcid`.
struct InitialKeys {
  std::array<std::uint8_t, 16> key{}, hp{};
  std::array<std::uint8_t, 12> iv{};
};

std::optional<InitialKeys> client_initial_keys(const std::uint8_t* dcid, std::size_t length) {
  std::array<std::uint8_t, 32> initial{}, client{};
  const auto ikm = datum(dcid, length);
  const auto salt = datum(kInitialSalt.data(), kInitialSalt.size());
  // The salt is fixed and the ID travels in the clear, so anyone can derive these keys: a packet
  // that decrypts is intact, but says nothing of who sent it.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) != 0) return std::nullopt;
  InitialKeys keys;
  if (!expand_label(initial, "client in", client.data(), client.size()) ||
      !expand_label(client, "quic key", keys.key.data(), keys.key.size()) ||
      !expand_label(client, "quic iv", keys.iv.data(), keys.iv.size()) ||
      !expand_label(client, "quic hp", keys.hp.data(), keys.hp.size()))
    return std::nullopt;
  return keys;
}

// The header protection mask: AES-128 of one block (one CBC block with a zero IV is the same).
bool header_mask(const std::array<std::uint8_t, 16>& hp, const std::uint8_t* sample, std::uint8_t* mask) {
  const std::array<std::uint8_t, 16> zero{};
  const auto key = datum(hp.data(), hp.size());
  const auto iv = datum(zero.data(), zero.size());
  gnutls_cipher_hd_t cipher = nullptr;
  if (gnutls_cipher_init(&cipher, GNUTLS_CIPHER_AES_128_CBC, &key, &iv) != 0) return false;
  const bool ok = gnutls_cipher_encrypt2(cipher, sample, 16, mask, 16) == 0;
  gnutls_cipher_deinit(cipher);
  return ok;
}

// The CRYPTO data of a decrypted Initial payload, from offset 0 as far as it runs without a gap.
std::optional<std::string> crypto_data(const std::uint8_t* p, std::size_t end) {
  // Ordered by offset, because CRYPTO frames may come in any order within the packet. A later
  // frame at the same offset replaces the earlier one.
  std::map<std::uint64_t, std::string> pieces;
  std::size_t at = 0;
  while (at < end) {
    std::uint64_t type = 0;
    if (!varint(p, end, at, type)) break;
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK
      std::uint64_t largest, delay, ranges, first, v;
      // Each range takes at least two bytes, so a count above the payload size cannot be real.
      // Refusing it also keeps 2 * ranges from overflowing.
      if (!varint(p, end, at, largest) || !varint(p, end, at, delay) || !varint(p, end, at, ranges) ||
          !varint(p, end, at, first) || ranges > end)
        return std::nullopt;
      // Two integers per further range, plus three ECN counts for type 0x03: one range there means
      // five integers to step over.
      for (std::uint64_t i = 0; i < 2 * ranges + (type == 0x03 ? 3 : 0); ++i)
        if (!varint(p, end, at, v)) return std::nullopt;
      continue;
    }
    if (type != 0x06) break;  // nothing else a client's Initial carries before its hello matters
    std::uint64_t offset = 0, length = 0;
    if (!varint(p, end, at, offset) || !varint(p, end, at, length) || length > end - at) return std::nullopt;
    if (offset < kMostHelloBytes && length > 0)
      pieces[offset].assign(reinterpret_cast<const char*>(p + at), static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
  }
  std::string out;
  for (const auto& [offset, bytes] : pieces) {
    // A gap ends the run, and overlaps add only their new tail. With 100 bytes at 0 and 50 at 80,
    // the second piece gives its last 30, making 130; a piece at 200 would then be left out.
    if (offset > out.size()) break;
    if (offset + bytes.size() > out.size()) out.append(bytes, static_cast<std::size_t>(out.size() - offset));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// The packet itself is left unchanged: the header is unmasked in a copy. The minimum of 7 covers
// the first byte, the version and both ID length bytes.
std::optional<std::string> initial_hello(const std::uint8_t* data, std::size_t length) {
  // Long header, fixed bit, type Initial, version 1.
  if (length < 7 || (data[0] & 0xc0) != 0xc0 || ((data[0] >> 4) & 0x03) != 0) return std::nullopt;
  if (data[1] != 0 || data[2] != 0 || data[3] != 0 || data[4] != 1) return std::nullopt;
  std::size_t at = 5;
  const std::size_t dcid_length = data[at++];
  // The extra byte is the source ID's length, read right after this ID.
  if (dcid_length > 20 || length - at < dcid_length + 1) return std::nullopt;
  const std::uint8_t* dcid = data + at;
  at += dcid_length;
  const std::size_t scid_length = data[at++];
  if (scid_length > 20 || length - at < scid_length) return std::nullopt;
  at += scid_length;
  std::uint64_t token = 0, rest = 0;
  if (!varint(data, length, at, token) || token > length - at) return std::nullopt;
  at += static_cast<std::size_t>(token);
  if (!varint(data, length, at, rest) || rest > length - at) return std::nullopt;
  const std::size_t pn_at = at;
  const std::size_t packet_end = at + static_cast<std::size_t>(rest);
  // The mask's sample is 16 bytes starting 4 past the packet number's start, whatever the number's
  // real length, which is still hidden here.
  if (packet_end - pn_at < 4 + 16) return std::nullopt;
  const auto keys = client_initial_keys(dcid, dcid_length);
  if (!keys) return std::nullopt;
  std::array<std::uint8_t, 16> mask{};
  if (!header_mask(keys->hp, data + pn_at + 4, mask.data())) return std::nullopt;
  // This copy becomes the associated data for decryption, so it must match the header as it was
  // before masking. It takes four number bytes at first and is trimmed once the unmasked low bits
  // give the length minus one.
  std::string header(reinterpret_cast<const char*>(data), pn_at + 4);
  header[0] = static_cast<char>(data[0] ^ (mask[0] & 0x0f));
  const std::size_t pn_length = (static_cast<std::uint8_t>(header[0]) & 0x03) + 1;
  header.resize(pn_at + pn_length);
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_length; ++i) {
    const auto b = static_cast<std::uint8_t>(data[pn_at + i] ^ mask[1 + i]);
    header[pn_at + i] = static_cast<char>(b);
    pn = (pn << 8) | b;
  }
  // A first flight's packet numbers are small: the truncated number is the number.
  std::array<std::uint8_t, 12> nonce = keys->iv;
  // The number is XORed into the IV's last eight bytes, lowest byte last: packet number 2 changes
  // only nonce[11].
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  const std::uint8_t* sealed = data + pn_at + pn_length;
  const std::size_t sealed_length = packet_end - pn_at - pn_length;
  if (sealed_length <= kTagBytes) return std::nullopt;
  std::string plain(sealed_length - kTagBytes, '\0');
  std::size_t plain_length = plain.size();
  gnutls_aead_cipher_hd_t aead = nullptr;
  const auto key = datum(keys->key.data(), keys->key.size());
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) return std::nullopt;
  const int rc = gnutls_aead_cipher_decrypt(aead, nonce.data(), nonce.size(), header.data(), header.size(), kTagBytes,
                                            sealed, sealed_length, plain.data(), &plain_length);
  gnutls_aead_cipher_deinit(aead);
  if (rc != 0) return std::nullopt;
  return crypto_data(reinterpret_cast<const std::uint8_t*>(plain.data()), plain_length);
}

std::optional<std::string> hello_extension(const std::string& hello, int type) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(hello.data());
  if (hello.size() < 4 || p[0] != 1) return std::nullopt;  // ClientHello
  // The hello may continue in later packets, so the declared length is capped at the bytes in
  // hand. Length bytes 00 02 00 put the end at 4 + 512 = 516, or sooner if fewer arrived.
  const std::size_t message_end = std::min(hello.size(), 4 + ((std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3]));
  std::size_t at = 4 + 2 + 32;  // legacy version, random
  // Steps over a field with a length prefix of `prefix` bytes. A 32-byte session ID moves `at`
  // from 38 to 71.
  const auto skip = [&](std::size_t prefix) {
    if (at + prefix > message_end) return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < prefix; ++i) length = (length << 8) | p[at + i];
    at += prefix + length;
    return at <= message_end;
  };
  if (!skip(1) || !skip(2) || !skip(1)) return std::nullopt;  // session ID, cipher suites, compression
  if (at + 2 > message_end) return std::nullopt;
  const std::size_t extensions_end = std::min(message_end, at + 2 + ((std::size_t{p[at]} << 8) | p[at + 1]));
  at += 2;
  while (at + 4 <= extensions_end) {
    const int kind = (p[at] << 8) | p[at + 1];
    const std::size_t length = (std::size_t{p[at + 2]} << 8) | p[at + 3];
    at += 4;
    // An extension cut off by the end of the data is refused, never returned in part.
    if (at + length > extensions_end) return std::nullopt;
    // The first match wins. An empty extension gives an empty string, which differs from nullopt.
    if (kind == type) return hello.substr(at, length);
    at += length;
  }
  return std::nullopt;
}

// Nullopt covers both an unreadable packet and a hello without the extension; the caller cannot
// tell them apart.
std::optional<std::string> first_flight_ticket(const std::uint8_t* data, std::size_t length) {
  auto hello = initial_hello(data, length);
  if (!hello) return std::nullopt;
  return hello_extension(*hello, kTicketExtension);
}

}  // namespace velk::mesh::quic::detail
