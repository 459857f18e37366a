/*
 * Hashes each file of a package with SHA-256 and pairs it with its normalized path.
 */
#include "skills/file_digests.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace velk::skills {

std::vector<std::pair<std::string, std::string>> file_digests(const std::vector<PackageFile>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : files) {
    // Compares the whole path, so a "SIGNATURE" in a subfolder is still hashed.
    if (f.path == "SIGNATURE") continue;
    std::string path = f.path;
    for (auto& c : path)
      if (c == '\\') c = '/';
    // The buffer fits the largest digest OpenSSL has; len then says 32, which gives 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(f.content.data(), f.content.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    out.emplace_back(std::move(path), std::move(hex));
  }
  return out;
}

}  // namespace velk::skills
