/*
 * Rebuilds a QUIC client's ClientHello from its captured datagrams. For each Initial packet it
 * derives the keys from the first connection ID, removes the header protection, decrypts the
 * payload and collects the CRYPTO frames by offset. Once all datagrams are read, the pieces are
 * joined and the message is cut out by its own length field. Packets that do not decrypt are
 * passed over, so an error comes only from a failing cipher or an incomplete message.
 */
#include "testkit/mesh_client_hello.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace velk::testkit {

namespace {

using Bytes = std::vector<std::uint8_t>;

// QUIC version 1's salt for the Initial secret.
constexpr std::array<std::uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// Borrows the bytes without copying, so the buffer must outlive the GnuTLS call. The cast is
// needed because the datum's pointer is not const, even for input.
gnutls_datum_t datum(const std::uint8_t* data, std::size_t length) {
  return {const_cast<std::uint8_t*>(data), static_cast<unsigned>(length)};
}

// TLS 1.3's HKDF-Expand-Label with an empty context, over SHA-256.
Bytes expand_label(const Bytes& secret, std::string_view label, std::size_t length) {
  // The info block is a two-byte output length, the label's length, the label and a zero for the
  // empty context. For "quic key" and 16 bytes that is 00 10, 0e, the 14 characters of "tls13 quic
  // key" and 00.
  const std::string full = "tls13 " + std::string(label);
  Bytes info{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
             static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  Bytes out(length);
  const auto key = datum(secret.data(), secret.size());
  const auto in = datum(info.data(), info.size());
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &in, out.data(), length) < 0) return {};
  return out;
}

// Key and iv open the payload with AES-128-GCM; hp is a separate AES key that only unmasks the
// header.
struct Keys {
  Bytes key, iv, hp;
};

// The client's Initial keys for the connection ID it first sent to.
std::optional<Keys> client_keys(const std::uint8_t* dcid, std::size_t length) {
  Bytes initial(32);
  const auto ikm = datum(dcid, length);
  const auto salt = datum(kInitialSalt.data(), kInitialSalt.size());
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) < 0) return std::nullopt;
  const Bytes client = expand_label(initial, "client in", 32);
  Keys keys{expand_label(client, "quic key", 16), expand_label(client, "quic iv", 12), expand_label(client, "quic hp", 16)};
  // An empty vector is how expand_label reports failure.
  if (keys.key.empty() || keys.iv.empty() || keys.hp.empty()) return std::nullopt;
  return keys;
}

// AES-128 of one block (the header protection mask): CBC with a zero IV is ECB for one block.
std::optional<std::array<std::uint8_t, 16>> mask_of(const Bytes& hp, const std::uint8_t* sample) {
  std::array<std::uint8_t, 16> zero{}, out{};
  const auto key = datum(hp.data(), hp.size());
  const auto iv = datum(zero.data(), zero.size());
  gnutls_cipher_hd_t h = nullptr;
  if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &key, &iv) < 0) return std::nullopt;
  const int rc = gnutls_cipher_encrypt2(h, sample, 16, out.data(), out.size());
  gnutls_cipher_deinit(h);
  if (rc < 0) return std::nullopt;
  return out;
}

// Reads a QUIC variable-length integer: the top two bits of the first byte give the size (1, 2, 4
// or 8 bytes), the rest is big-endian. 44 d0 has size bits 01, so two bytes: 4 * 256 + 208 = 1232.
// The pointer moves only on success.
std::optional<std::uint64_t> varint(const std::uint8_t*& p, const std::uint8_t* end) {
  if (p >= end) return std::nullopt;
  const std::size_t n = std::size_t{1} << (*p >> 6);
  if (static_cast<std::size_t>(end - p) < n) return std::nullopt;
  std::uint64_t v = *p & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
  p += n;
  return v;
}

// The CRYPTO frames of one decrypted Initial payload, by offset. PADDING, PING and ACK are
// skipped; anything else ends the look.
void crypto_frames(const Bytes& payload, std::map<std::uint64_t, std::string>& out) {
  const std::uint8_t* p = payload.data();
  const std::uint8_t* end = p + payload.size();
  while (p < end) {
    const std::uint8_t type = *p++;
    if (type == 0x00 || type == 0x01) continue;
    if (type == 0x02 || type == 0x03) {
      auto largest = varint(p, end), delay = varint(p, end), ranges = varint(p, end), first = varint(p, end);
      if (!largest || !delay || !ranges || !first) return;
      // Each further ACK range is a pair of integers, and type 0x03 ends with three ECN counts.
      // One further range in a 0x03 frame thus means 5 integers to skip.
      for (std::uint64_t i = 0; i < *ranges * 2 + (type == 0x03 ? 3 : 0); ++i)
        if (!varint(p, end)) return;
      continue;
    }
    if (type != 0x06) return;
    auto offset = varint(p, end), length = varint(p, end);
    if (!offset || !length || static_cast<std::uint64_t>(end - p) < *length) return;
    // A frame sent again at the same offset is dropped, as emplace keeps the first one.
    out.emplace(*offset, std::string(reinterpret_cast<const char*>(p), *length));
    p += *length;
  }
}

}  // namespace

std::expected<std::string, std::string> client_hello_of(const std::vector<std::string>& datagrams) {
  std::optional<Keys> keys;
  std::map<std::uint64_t, std::string> crypto;
  for (const auto& datagram : datagrams) {
    const auto* start = reinterpret_cast<const std::uint8_t*>(datagram.data());
    const auto* end = start + datagram.size();
    const auto* packet = start;
    // Coalesced long-header packets, one after the other.
    while (end - packet > 7 && (packet[0] & 0x80)) {
      // Skips the first byte and the four bytes of the version.
      const std::uint8_t* p = packet + 5;
      const std::size_t dcid_length = *p++;
      // The extra byte is the length of the source connection ID, read right after this one.
      if (static_cast<std::size_t>(end - p) < dcid_length + 1) break;
      const std::uint8_t* dcid = p;
      p += dcid_length;
      const std::size_t scid_length = *p++;
      if (static_cast<std::size_t>(end - p) < scid_length) break;
      p += scid_length;
      const bool initial = ((packet[0] >> 4) & 0x03) == 0;
      // Only Initial packets carry a token here; the other types go straight to the length, which
      // is still needed to step over them.
      if (initial) {
        auto token = varint(p, end);
        if (!token || static_cast<std::uint64_t>(end - p) < *token) break;
        p += *token;
      }
      auto length = varint(p, end);
      if (!length || static_cast<std::uint64_t>(end - p) < *length) break;
      const std::uint8_t* pn_at = p;
      const std::uint8_t* next = p + *length;
      // Derived once and kept: the client later addresses the ID the server chose, but its Initial
      // keys stay tied to the first one. This is why the datagrams must come in the order sent.
      if (!keys) keys = client_keys(dcid, dcid_length);
      // The mask's sample is 16 bytes starting 4 bytes after the packet number's start, whatever
      // that number's real length, so 20 bytes must be there.
      if (initial && keys && *length >= 20) {
        auto mask = mask_of(keys->hp, pn_at + 4);
        if (!mask) return std::unexpected(std::string("AES for the header protection failed"));
        Bytes header(packet, pn_at);
        // The packet number's length is itself masked, so the first byte has to be restored before
        // the length is read. A long header masks only its low four bits.
        header[0] ^= (*mask)[0] & 0x0f;
        const std::size_t pn_length = (header[0] & 0x03) + 1;
        Bytes nonce = keys->iv;
        for (std::size_t i = 0; i < pn_length; ++i) {
          header.push_back(pn_at[i] ^ (*mask)[1 + i]);
          // The packet number is XORed into the right end of the nonce: a two-byte number changes
          // bytes 10 and 11 of the 12. The unmasked header is also the authenticated data, so
          // decryption fails unless it is restored exactly.
          nonce[nonce.size() - pn_length + i] ^= header.back();
        }
        const std::uint8_t* sealed = pn_at + pn_length;
        const std::size_t sealed_length = static_cast<std::size_t>(next - sealed);
        Bytes payload(sealed_length);
        // In and out: the buffer's size going in, the plain length without the 16-byte tag coming
        // out.
        std::size_t payload_length = payload.size();
        gnutls_aead_cipher_hd_t h = nullptr;
        const auto key = datum(keys->key.data(), keys->key.size());
        if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &key) < 0)
          return std::unexpected(std::string("AES-GCM is missing"));
        const int rc = gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), header.data(), header.size(), 16,
                                                  sealed, sealed_length, payload.data(), &payload_length);
        gnutls_aead_cipher_deinit(h);
        if (rc >= 0) {
          payload.resize(payload_length);
          crypto_frames(payload, crypto);
        }
      }
      packet = next;
    }
  }
  // The CRYPTO stream from its start, as far as it runs without a gap.
  std::string stream;
  // The map yields rising offsets, so a gap ends the stream and overlaps are trimmed. With 10
  // bytes joined, a piece of 8 at offset 6 adds its last 4, while one at offset 12 stops the loop.
  for (const auto& [offset, data] : crypto) {
    if (offset > stream.size()) break;
    if (offset + data.size() > stream.size()) stream += data.substr(stream.size() - offset);
  }
  if (stream.size() < 4 || stream[0] != 0x01) return std::unexpected(std::string("no ClientHello in the datagrams"));
  const auto* h = reinterpret_cast<const std::uint8_t*>(stream.data());
  // A 24-bit big-endian body length: 01 00 02 00 announces 512 bytes, so 516 are returned with the
  // header.
  const std::size_t length = (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
  if (stream.size() < 4 + length) return std::unexpected("the ClientHello is cut short at " + std::to_string(stream.size()));
  return stream.substr(0, 4 + length);
}

}  // namespace velk::testkit
