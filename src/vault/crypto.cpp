// AES-256-GCM payloads of vault.enc and their Base64 text.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "settings/text_util.hpp"
#include "util/base64.hpp"
#include "vault/vault.hpp"

namespace velk::vault {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kAuthFailed = "Authentication failed (wrong key or tampered vault)";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return util::base64_encode(bytes); }

std::expected<std::string, std::string> base64_decode(std::string_view text) { return util::base64_decode(text); }

std::string encrypt(const Key& key, std::string_view text) {
  unsigned char nonce[kNonceSize];
  RAND_bytes(nonce, sizeof nonce);
  std::string payload(kNonceSize + text.size() + kTagSize, '\0');
  std::copy(nonce, nonce + kNonceSize, payload.begin());
  auto* cipher = reinterpret_cast<unsigned char*>(payload.data()) + kNonceSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce);
  if (!text.empty()) EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(text), static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(ctx.get(), cipher + text.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + text.size());
  return base64_encode(payload);
}

std::expected<std::string, std::string> decrypt(const Key& key, std::string_view text) {
  auto decoded = base64_decode(settings::text::trim(text));
  if (!decoded) return std::unexpected("Base64 decode error: " + decoded.error());
  const std::string& payload = *decoded;
  if (payload.size() < kNonceSize + 1) return std::unexpected(std::string("Vault payload too short"));
  if (payload.size() < kNonceSize + kTagSize) return std::unexpected(std::string(kAuthFailed));
  const std::size_t n = payload.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  std::string tag = payload.substr(kNonceSize + n);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(payload)) == 1;
  if (ok && n > 0)
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                           bytes(payload) + kNonceSize, static_cast<int>(n)) == 1;
  // OpenSSL compares the tag in constant time.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &len) == 1;
  if (!ok) return std::unexpected(std::string(kAuthFailed));
  if (!settings::text::valid_utf8(plain))
    return std::unexpected(std::string("UTF-8 error: invalid UTF-8 sequence"));
  return plain;
}

}  // namespace velk::vault
