#pragma once
// Test support: the cloud link's files, sealing keys and settings store in a test's own folder.
#include <filesystem>

#include "cloud_link/config.hpp"
#include "vault/vault.hpp"

namespace velk::cloud_link::testing {

inline platform::ProtectionScope scope_in(const std::filesystem::path& root) {
  platform::ProtectionScope scope;
  scope.key_dir = root / "keys";
  scope.user_id = "1000";
  scope.machine_id = "machine-a";
  return scope;
}

inline ConfigFile config_in(const std::filesystem::path& root) { return {root / "data", scope_in(root)}; }

inline vault::Vault vault_in(const std::filesystem::path& root) {
  return vault::Vault::open({root / "data", scope_in(root), {}, {}});
}

}  // namespace velk::cloud_link::testing
