#pragma once
// The node's long-lived Ed25519 identity in the mesh. Its 32-byte seed lives in "mesh.key" in
// the data folder as hex text sealed with the vault's master key; the public key, as 64 hex
// digits, is the node's name in the mesh.
#include <filesystem>
#include <string>

#include "shared/signatures.hpp"
#include "vault/vault.hpp"

namespace velk::mesh {

inline constexpr const char* kKeyFile = "mesh.key";
// Earlier key files that no longer opened, kept beside it ("mesh.key.unreadable", ".1", ...):
// at most this many, so a vault whose key is never saved does not fill the folder.
inline constexpr int kMostKeptKeys = 10;

struct NodeIdentity {
  shared::Seed seed{};
  std::string public_key;  // 64 lower-case hex digits
  bool created = false;    // made in this call
};

// The identity in `data_dir`/mesh.key. A missing file, or one that cannot be read, decrypted with
// this vault's key (the data folder copied to another computer, the vault's key lost) or decoded
// to 32 bytes, gives a new identity (replace_key): the mesh starts either way, under a new name.
// Nothing is logged unless the new key cannot be kept for the next start.
NodeIdentity load_or_create_key(const std::filesystem::path& data_dir, const vault::Key& vault_key);

// A new identity in place of whatever mesh.key holds: the old file, if any, is moved aside as
// "mesh.key.unreadable" (".1", ".2", ... when taken, none beyond kMostKeptKeys), then the new key
// is sealed and written (the folder made as needed). When the old file cannot be moved or the
// new one cannot be written, a log line says so and the new key serves this run only; the old
// file is never overwritten.
NodeIdentity replace_key(const std::filesystem::path& data_dir, const vault::Key& vault_key);

}  // namespace velk::mesh
