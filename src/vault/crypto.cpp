// AES-256-GCM payloads of vault.enc and their Base64 text.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "settings/text_util.hpp"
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

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                      (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t(std::uint8_t(in[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::unexpected("Invalid input length " + std::to_string(in.size()));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0 || (v[k] = decode_char(c)) < 0)
        return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                               ", offset " + std::to_string(i + static_cast<std::size_t>(k)));
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                      (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Canonical text: the bits that padding drops must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return std::unexpected("Invalid last symbol, offset " + std::to_string(i + 3 - static_cast<std::size_t>(pad)));
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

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
