#include "platform/random_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace velk::platform {

std::expected<std::string, std::string> random_hex_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(std::string("no random bytes for the token"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

}  // namespace velk::platform
