#pragma once
// The cloud login token at rest: `cloud.json` keeps it only sealed with the platform's per-user
// data protection (platform::protect) and written as standard base64 (`token_sealed`). There is
// no plain-text fallback: a token that cannot be sealed is not stored, and one that cannot be
// opened (another user or machine, a damaged blob, bytes that are not UTF-8) is no token.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"

namespace velk::cloud_link {

// The sealed form of a token; the data protection's error when it cannot seal.
std::expected<std::string, std::string> seal_token(std::string_view token,
                                                   const platform::ProtectionScope& scope = {});

// The token back, or none: canonical base64 only (padding present, no line breaks, the standard
// alphabet, unused bits zero), a blob this user can open, UTF-8 text.
std::optional<std::string> unseal_token(std::string_view sealed, const platform::ProtectionScope& scope = {});

}  // namespace velk::cloud_link
