/*
 * Puts libsodium's Ed25519 calls behind functions that take and return hex text. Signing and
 * deriving the public key both rebuild the key pair from the seed on each call and wipe the secret
 * half before returning. Verification decodes its inputs and checks their lengths first. All three
 * run ensure_sodium before their first libsodium call.
 */
#include "shared/signatures.hpp"

#include <sodium.h>

#include <cstdlib>

namespace velk::shared {
namespace {

void ensure_sodium() {
  // sodium_init is safe to call from several threads and more than once.
  static const int ready = sodium_init();
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  if (ready < 0) std::abort();  // no secure random source: nothing here can work
}

// Gives 0 to 15, or -1 for anything else, which hex_decode tells apart by the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would shift to a negative index. 0xAF gives 'a'
  // (10), then 'f' (15).
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // An even length keeps text[i + 1] in range below. Empty text passes and gives an empty string,
  // not none.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "1f" becomes 1 * 16 + 15 = 31.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string sign_hex(const Seed& seed, std::string_view message) {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, bytes_of(message), message.size(), sk);
  // sodium_memzero is used because a plain memset of a buffer about to go out of scope may be
  // optimised away.
  sodium_memzero(sk, sizeof sk);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

std::string public_key_hex(const Seed& seed) {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
}

bool verify_hex(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex) {
  auto key = hex_decode(public_key_hex);
  auto sig = hex_decode(signature_hex);
  // libsodium gets bare pointers for key and signature and reads a fixed number of bytes, so a
  // shorter value would be read past its end.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  // libsodium's detached verification rejects a non-canonical S, small-order R and keys, and
  // keys that are no curve point, and compares R without the cofactor.
  return crypto_sign_verify_detached(bytes_of(*sig), bytes_of(message), message.size(), bytes_of(*key)) == 0;
}

}  // namespace velk::shared
