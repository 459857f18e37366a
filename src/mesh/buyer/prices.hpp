#pragma once
// What the model router asks of the mesh before it buys: whether buying can work now, whether
// the user wants the shared network alone, and which models are on offer at what price (the
// cloud's price list, kept for a minute). None of these fails: trouble gives an empty list or
// false.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "mesh/node/node.hpp"

namespace velk::mesh::buyer {

struct MeshModel {
  std::string id;
  std::string name;
  std::uint8_t strength = 5;
  bool vision = false;
  bool code = false;
  std::uint32_t context = 8192;
  std::int64_t price_in = 0;   // credit per million prompt tokens
  std::int64_t price_out = 0;  // credit per million answer tokens
  double rate_eur = 0;
  std::uint32_t providers = 0;
  std::uint32_t free = 0;
  std::uint32_t verified = 0;
  std::string license_note;
  bool operator==(const MeshModel&) const = default;
};

// The cloud's "/api/mesh/prices" answer as models, in its "models" order. A model the answer
// gives no verified count for counts no verified host.
std::vector<MeshModel> read_prices(const nlohmann::json& answer);

// The price list: the cached one while it is fresh, else asked anew; after a failed request the
// cached list whatever its age (empty when there is none).
std::vector<MeshModel> fetch_prices(Mesh& mesh);

// The models that can be bought now: with verified hosts under verified-only, else with any host.
std::vector<MeshModel> priced_models(Mesh& mesh);

// The user allows the shared network alone (model_source names "shared" and neither "free" nor "paid").
bool shared_only(const Mesh& mesh);

// Started, mesh_use on and signed in.
bool mesh_enabled(const Mesh& mesh);

}  // namespace velk::mesh::buyer
