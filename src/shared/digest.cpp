#include "shared/digest.hpp"

#include <openssl/evp.h>

#include "shared/signatures.hpp"

namespace velk::shared {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace velk::shared
