#pragma once
// Whether this computer can host a mesh catalogue model.
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/setup/setup.hpp"

namespace velk::mesh::setup {

struct HostFigures {
  std::uint64_t vram_mb = 0;
  std::uint64_t ram_mb = 0;
};
// max(min_vram_mb, floor(6 * whole MiB of size / 5)), at least 1.
std::uint64_t vram_need_mb(const MeshCatalogEntry& entry);
bool is_hostable(const MeshCatalogEntry& entry, const HostFigures& host, const std::vector<std::string>& preferred,
                 const std::vector<std::string>& excluded);

}  // namespace velk::mesh::setup
