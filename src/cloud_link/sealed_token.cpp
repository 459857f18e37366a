#include "cloud_link/sealed_token.hpp"

#include "settings/text_util.hpp"
#include "vault/vault.hpp"

namespace velk::cloud_link {

std::expected<std::string, std::string> seal_token(std::string_view token, const platform::ProtectionScope& scope) {
  platform::Bytes bytes(token.begin(), token.end());
  auto blob = platform::protect(bytes, scope);
  if (!blob) return std::unexpected(blob.error());
  return vault::base64_encode(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

std::optional<std::string> unseal_token(std::string_view sealed, const platform::ProtectionScope& scope) {
  auto raw = vault::base64_decode(sealed);
  if (!raw) return std::nullopt;
  auto opened = platform::unprotect(platform::Bytes(raw->begin(), raw->end()), scope);
  if (!opened) return std::nullopt;
  std::string text(opened->begin(), opened->end());
  if (!settings::text::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace velk::cloud_link
