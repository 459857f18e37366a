/*
 * Decides whether a catalogue model may run on this computer. A list of preferred ids replaces the
 * memory test, while the exclusion list and the need for a digest or parts apply either way.
 */
#include "mesh/setup/hostable.hpp"

#include <algorithm>

namespace velk::mesh::setup {

namespace {
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

std::uint64_t vram_need_mb(const MeshCatalogEntry& entry) {
  // 10,000,000,000 bytes are 9,536 whole MiB, and 6 * 9,536 / 5 gives 11,443. Multiplying first
  // keeps the fraction until the end.
  std::uint64_t need = std::max(entry.min_vram_mb, 6 * (entry.size / 1'048'576) / 5);
  // The floor of 1 makes a host with 0 MB of video memory fail even for an entry without figures.
  return need == 0 ? 1 : need;
}

bool is_hostable(const MeshCatalogEntry& entry, const HostFigures& host, const std::vector<std::string>& preferred,
                 const std::vector<std::string>& excluded) {
  if (!preferred.empty()) {
    if (!contains(preferred, entry.id)) return false;
  } else {
    if (host.vram_mb < vram_need_mb(entry) || host.ram_mb < entry.min_ram_mb) return false;
  }
  if (contains(excluded, entry.id)) return false;
  return !entry.digest.empty() || !entry.parts.empty();
}

}  // namespace velk::mesh::setup
