/*
 * Turns the cloud's price answer into a list of models and filters it by the settings.
 * fetch_prices serves the cached answer while it is fresh, asks the cloud otherwise, and falls
 * back to the old answer when that request fails; read_prices parses the raw JSON anew each time.
 * Missing or mistyped members take defaults rather than failing the list. The cache is read under
 * a shared lock and replaced under an exclusive one, with neither held during the request.
 */
#include "mesh/buyer/prices.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "settings/settings.hpp"

namespace velk::mesh::buyer {
namespace {

using nlohmann::json;

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A non-negative integer's low 32 (or 8) bits.
template <class T>
std::optional<T> low_bits(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The cast keeps the low bits instead of clamping: as a uint8_t, 300 becomes 44. A negative,
  // fractional or missing value gives none, and the caller picks the default.
  if (value->is_number_unsigned()) return static_cast<T>(value->get<std::uint64_t>());
  const auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<T>(static_cast<std::uint64_t>(n));
}

std::int64_t signed_or_zero(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // A value beyond the signed range reads as 0, where a plain cast would turn it negative.
    return n > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
  }
  return value->get<std::int64_t>();
}

std::string text_or(const json* value, std::string fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

bool flag(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

}  // namespace

std::vector<MeshModel> read_prices(const json& answer) {
  std::vector<MeshModel> out;
  const json* models = member(answer, "models");
  if (models == nullptr || !models->is_array()) return out;
  const json* prices = member(answer, "prices");
  const json* body = prices != nullptr ? member(*prices, "body") : nullptr;
  // Takes the place of a missing price body: member gives null for anything but an object, so the
  // lookups below need no test of their own.
  const json empty;
  const json& prices_body = body != nullptr ? *body : empty;
  // The rate comes in millionths: 1250000 gives 1.25. It must be an integer; 1.25 itself would
  // read as 0.
  const double rate = static_cast<double>(signed_or_zero(member(prices_body, "rate"))) / 1'000'000.0;
  const json* entries = member(prices_body, "models");
  const json* verified = member(answer, "verified");
  for (const auto& m : *models) {
    MeshModel model;
    const json* id = member(m, "id");
    model.id = text_or(id, "");
    const json* price = nullptr;
    if (entries != nullptr && entries->is_array())
      for (const auto& e : *entries) {
        const json* eid = member(e, "id");
        // Ids are compared as JSON values, and the first match ends the search, so a second entry
        // for a model is ignored.
        if ((eid == nullptr && id == nullptr) || (eid != nullptr && id != nullptr && *eid == *id)) {
          price = &e;
          break;
        }
      }
    model.name = text_or(member(m, "name"), model.id);
    model.strength = low_bits<std::uint8_t>(member(m, "strength")).value_or(5);
    model.vision = flag(member(m, "vision"));
    model.code = flag(member(m, "code"));
    model.context = low_bits<std::uint32_t>(member(m, "context")).value_or(8192);
    model.rate_eur = rate;
    if (price != nullptr) {
      model.price_in = signed_or_zero(member(*price, "price_in"));
      model.price_out = signed_or_zero(member(*price, "price_out"));
      model.providers = low_bits<std::uint32_t>(member(*price, "providers")).value_or(0);
      model.free = low_bits<std::uint32_t>(member(*price, "free")).value_or(0);
    }
    // No verified counts at all means none is known to be verified, never all of them.
    model.verified = verified != nullptr && verified->is_object()
                         ? low_bits<std::uint32_t>(member(*verified, model.id.c_str())).value_or(0)
                         : 0;
    model.license_note = text_or(member(m, "license_note"), "");
    out.push_back(std::move(model));
  }
  return out;
}

std::vector<MeshModel> fetch_prices(Mesh& mesh) {
  BuyerState& buyer = mesh.buyer;
  {
    std::shared_lock lock(buyer.prices_lock);
    if (buyer.prices) {
      const auto age = Clock::now() - buyer.prices->fetched;
      if (age < buyer.prices_fresh) return read_prices(buyer.prices->prices);
    }
  }
  auto env = buyer.app();
  if (!env) return {};
  auto access = env->cloud_access();
  if (!access) return {};
  auto answer = cloud_get_json(*access, "/api/mesh/prices");
  if (!answer) {
    // The old answer is served however stale, and its time is left as it was, so the next call
    // asks the cloud again.
    std::shared_lock lock(buyer.prices_lock);
    return buyer.prices ? read_prices(buyer.prices->prices) : std::vector<MeshModel>{};
  }
  std::unique_lock lock(buyer.prices_lock);
  buyer.prices = PriceCache{*answer, Clock::now()};
  return read_prices(*answer);
}

std::vector<MeshModel> priced_models(Mesh& mesh) {
  auto env = mesh.buyer.app();
  // Without an app the stricter rule applies and a model needs a verified provider; with the
  // setting off, one provider of any kind is enough.
  const bool verified_only = env ? env->settings().mesh_verified_only : true;
  auto list = fetch_prices(mesh);
  std::erase_if(list, [&](const MeshModel& m) { return verified_only ? m.verified == 0 : m.providers == 0; });
  return list;
}

bool shared_only(const Mesh& mesh) {
  auto env = mesh.buyer.app();
  if (!env) return false;
  auto words = settings::parse_list_value(env->settings().model_source);
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  // Listing "shared" beside "free" or "paid" gives false, since a model could then come from
  // elsewhere.
  return has("shared") && !has("free") && !has("paid");
}

bool mesh_enabled(const Mesh& mesh) {
  auto env = mesh.buyer.app();
  // The switch alone is not enough: without cloud access the mesh counts as off.
  if (!env || !env->settings().mesh_use) return false;
  return env->cloud_access().has_value();
}

}  // namespace velk::mesh::buyer
