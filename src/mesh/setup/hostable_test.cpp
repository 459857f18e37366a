/*
 * Checks the video memory figure on its own, then the whole hosting rule through a table in which
 * the neighbouring rows differ by one MB or one list.
 */
#include "mesh/setup/hostable.hpp"

#include <gtest/gtest.h>

namespace velk::mesh::setup {
namespace {

TEST(MeshFilter, HostableModels) {
  MeshCatalogEntry tiny{"tiny", "sha256:1", 0, 0, 0, 3, {}};
  MeshCatalogEntry big{"big", "", 10'000'000'000ULL, 0, 16000, 8, {{"p1", "", 0}, {"p2", "", 0}}};
  MeshCatalogEntry no_digest{"nodigest", "", 0, 0, 0, 1, {}};
  EXPECT_EQ(mesh::setup::vram_need_mb(tiny), 1u);
  EXPECT_EQ(mesh::setup::vram_need_mb(big), 11443u);
  // A listed minimum above the computed 11,443 wins.
  big.min_vram_mb = 20000;
  EXPECT_EQ(mesh::setup::vram_need_mb(big), 20000u);
  // Set back before the table copies the entry, so its rows test against 11,443 again.
  big.min_vram_mb = 0;

  struct Case {
    MeshCatalogEntry entry;
    mesh::setup::HostFigures host;
    std::vector<std::string> preferred, excluded;
    bool kept;
  };
  // Each host is video memory, then RAM. "nodigest" is preferred and has ample memory but still
  // fails, as it has neither digest nor parts.
  std::vector<Case> cases = {
      {tiny, {0, 64000}, {}, {}, false},
      {tiny, {1, 0}, {}, {}, true},
      {big, {11443, 16000}, {}, {}, true},
      {big, {11442, 16000}, {}, {}, false},
      {big, {11443, 15999}, {}, {}, false},
      {big, {0, 0}, {"big"}, {}, true},  // preferred: memory not tested
      {big, {64000, 64000}, {"tiny"}, {}, false},
      {big, {0, 0}, {"big"}, {"big"}, false},
      {no_digest, {64000, 64000}, {"nodigest"}, {}, false},
      {tiny, {64000, 64000}, {}, {"tiny"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mesh::setup::is_hostable(c.entry, c.host, c.preferred, c.excluded), c.kept)
        << c.entry.id << " " << c.host.vram_mb << "/" << c.host.ram_mb;
}

}  // namespace
}  // namespace velk::mesh::setup
