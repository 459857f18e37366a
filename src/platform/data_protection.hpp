#pragma once
// Per-user data protection: blobs that only this user on this machine can open again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::platform {

using Bytes = std::vector<std::uint8_t>;

// Where the wrapping key lives and whose identity seals a blob. Defaults: the key folder
// $XDG_CONFIG_HOME/velk (else $HOME/.config/velk), the real user id and /etc/machine-id.
// Tests point these elsewhere.
struct ProtectionScope {
  std::optional<std::filesystem::path> key_dir;
  std::optional<std::string> user_id;
  std::optional<std::string> machine_id;
};

// Seals `data`. Fails only when the wrapping key cannot be read or created.
std::expected<Bytes, std::string> protect(const Bytes& data, const ProtectionScope& scope = {});

// Opens a blob made by protect(); fails with "CryptUnprotectData failed" for a damaged blob, or
// one from another key, user or machine.
std::expected<Bytes, std::string> unprotect(const Bytes& blob, const ProtectionScope& scope = {});

}  // namespace velk::platform
