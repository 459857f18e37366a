#pragma once
// The node's long-lived Ed25519 identity in the mesh. Its 32-byte seed lives in "mesh.key" in
// the data folder as hex text sealed with the vault's master key; the public key, as 64 hex
// digits, is the node's name in the mesh.
#include <expected>
#include <filesystem>
#include <string>

#include "shared/signatures.hpp"
#include "vault/vault.hpp"

namespace velk::mesh {

inline constexpr const char* kKeyFile = "mesh.key";

struct NodeIdentity {
  shared::Seed seed{};
  std::string public_key;  // 64 lower-case hex digits
  bool created = false;    // made in this call
};

// Reads the identity from `data_dir`/mesh.key. Only a missing file makes a new identity, which
// is sealed and written (the folder created as needed); when it cannot be written, a log line
// says so and the new identity serves this run. A file that cannot be read, decrypted or decoded
// is an error and stays untouched: the node's identity is never replaced behind the user's back.
std::expected<NodeIdentity, std::string> load_or_create_key(const std::filesystem::path& data_dir,
                                                            const vault::Key& vault_key);

// The user's explicit choice of a new identity: an existing mesh.key is kept aside as
// "mesh.key.unreadable" (".1", ".2", ... when taken), then a new one is made as above. Fails,
// changing nothing, when the old file cannot be moved.
std::expected<NodeIdentity, std::string> replace_key(const std::filesystem::path& data_dir,
                                                     const vault::Key& vault_key);

}  // namespace velk::mesh
