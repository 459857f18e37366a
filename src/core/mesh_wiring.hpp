#pragma once
// The compute mesh's node in the program: its key from the data folder, and its link to the
// cloud login and the settings.
#include <memory>
#include <string>

#include "cloud_link/link.hpp"
#include "mesh/node/node.hpp"
#include "vault/vault.hpp"

namespace velk::core {

// The node with the key from "mesh.key": made on first start, and made anew (the old file kept
// aside) when the file no longer opens with the vault's key.
std::shared_ptr<mesh::Mesh> open_mesh(const vault::Vault& vault);

// The mesh's view of the program: the cloud login (none while signed out) and the settings.
std::shared_ptr<mesh::HostEnv> mesh_env(std::shared_ptr<cloud_link::CloudLink> cloud, vault::Vault vault);

// A deleted chat's or removed code session's mesh chats end in the background (their reservations
// released, their hosts told) while the node runs; otherwise nothing happens. `key` is the chat's
// id, or "code:" and the session's id. Nobody waits for the task.
void end_mesh_conversation(const std::shared_ptr<mesh::Mesh>& node, std::string key);

}  // namespace velk::core
