#pragma once
// One model this computer offers on the mesh: the node keeps the list the host's offer loop last
// announced, and the host's offer and serving read it.
#include <cstdint>
#include <string>

namespace velk::mesh::host {

struct OfferedModel {
  std::string id;      // the catalogue id
  std::string name;    // the local model's name
  std::string digest;  // "sha256:<64 hex>" as found
  std::uint32_t context = 8192;
  bool vision = false;
};

}  // namespace velk::mesh::host
