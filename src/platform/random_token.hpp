#pragma once
// Secret tokens (the bridge's, the local API's): 32 random bytes as 64 lower-case hex digits.
#include <expected>
#include <string>

namespace velk::platform {

// The token, or "no random bytes for the token" when the system's random source fails.
std::expected<std::string, std::string> random_hex_token();

// A random (version 4) UUID in its 36-character lower-case form. Never fails: should the
// system's random source, the standard library's device fills the bytes.
std::string uuid_v4();

}  // namespace velk::platform
