#pragma once
// minisign signatures (Ed25519 over the BLAKE2b-512 hash of the file), as the release packages
// are signed. The public key is the key file's text (an "untrusted comment:" line, then the key
// line), base64-coded as the configuration carries it, or the key line alone. A signature is the
// signature file's text (untrusted comment, signature line, "trusted comment:" line, global
// signature line), or that text base64-coded as update manifests carry it.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <sodium.h>

namespace velk::updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// Only prehashed signatures ("ED") are taken; the old whole-file form is refused.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Hashes a file piece by piece while it arrives; `check` then verifies the signature over the hash
// and the global signature over signature and trusted comment, both against `key`.
class Verifier {
 public:
  Verifier();
  void update(std::string_view bytes);
  std::expected<void, std::string> check(const PublicKey& key, const Signature& signature);

 private:
  crypto_generichash_state state_{};
};

// The whole file at once.
std::expected<void, std::string> verify(std::string_view file, const PublicKey& key, const Signature& signature);

}  // namespace velk::updater::minisign
