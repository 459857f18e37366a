// The stub cloud's compute-mesh routes: the account id and the device registration, checked the
// way the cloud checks them (the bearer token, the node's signature, a recent time stamp).
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "shared/signatures.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::testkit {

// The mutex guards the account. The key is filled once in the constructor and not changed here
// afterwards, which is why mesh_server_key and mesh_sign read it without the lock.
struct CloudLinkStub::MeshShared {
  mutable std::mutex mutex;
  MeshAccount account;
  shared::Seed key{};
  MeshShared() {
    // RAND_bytes returns 1 on success. Any other result ends the process, so no stub runs with a
    // key that was not drawn.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  }
};

// Creates the state on first use and gives later callers the same object, so a test can set up the
// account before serve_mesh. The creation takes no lock, so the first call has to come before
// threads share the stub.
std::shared_ptr<CloudLinkStub::MeshShared> CloudLinkStub::mesh_shared() const {
  if (!mesh_) mesh_ = std::make_shared<MeshShared>();
  return mesh_;
}

// The callback runs with the lock held. It must not call mesh() or with_mesh itself, since a
// std::mutex can't be locked twice by one thread.
void CloudLinkStub::with_mesh(const std::function<void(MeshAccount&)>& change) {
  auto m = mesh_shared();
  std::lock_guard lock(m->mutex);
  change(m->account);
}

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// account.
CloudLinkStub::MeshAccount CloudLinkStub::mesh() const {
  auto m = mesh_shared();
  std::lock_guard lock(m->mutex);
  return m->account;
}

std::string CloudLinkStub::mesh_server_key() const { return shared::public_key_hex(mesh_shared()->key); }

std::string CloudLinkStub::mesh_sign(std::string_view message) const {
  return shared::sign_hex(mesh_shared()->key, message);
}

void CloudLinkStub::serve_mesh() {
  auto m = mesh_shared();
  // mesh_ owns the state and the handlers only observe it, so the stored routes don't prolong its
  // life.
  std::weak_ptr<MeshShared> weak = m;
  auto refused = json_reply({{"error", "unauthorized"}}, 401);
  on("GET", "/api/mesh/whoami", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    // Comes after the token check: a wrong token gets 401 even when this route is switched off.
    if (!s->account.whoami) return json_reply({{"error", "not_found"}}, 404);
    return json_reply({{"id", s->account.user_id}});
  });
  on("POST", "/api/mesh/device", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    auto body = r.json();
    // The object test must come first, because looking up a key in an array or a string throws. A
    // missing key reads as null, fails its type test and ends in the 400.
    if (!body.is_object() || !body["endpoint"].is_string() || !body["name"].is_string() || !body["sig"].is_string() ||
        !body["ts"].is_number_integer())
      return json_reply({{"error", "bad_request"}}, 400);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::int64_t ts = body["ts"];
    // Both ends are included: a stamp exactly 300 seconds old passes, one of 301 is stale.
    if (ts < now - 300 || ts > now + 300) return json_reply({{"error", "stale_ts"}}, 400);
    const std::string endpoint = body["endpoint"];
    // The signature covers exactly this text, so the fields, their order and the separators must
    // match on the signing side. For user 7, endpoint ab and time 1000 it is
    // "velk-mesh-device|7|ab|1000". The signature is checked against the endpoint itself, which
    // ties the registration to the holder of that key.
    const std::string signed_text =
        "velk-mesh-device|" + std::to_string(s->account.user_id) + "|" + endpoint + "|" + std::to_string(ts);
    if (!shared::verify_hex(endpoint, signed_text, body["sig"].get<std::string>()))
      return json_reply({{"error", "bad_signature"}}, 403);
    // Reached after the checks above have passed. A repeated registration adds another entry.
    s->account.devices.push_back(body);
    // An account with server_key set announces that key, while mesh_sign goes on using the stub's
    // own one.
    return json_reply({{"server_key", s->account.server_key.value_or(shared::public_key_hex(s->key))},
                       {"relay", s->account.relay}});
  });
}

}  // namespace velk::testkit

// ---- the mesh commands: host statistics, forecast, catalogue and leaving ----

namespace velk::testkit {

struct CloudLinkStub::MeshCatalogShared {
  std::mutex mutex;
  MeshCatalog catalog;
};

std::shared_ptr<CloudLinkStub::MeshCatalogShared> CloudLinkStub::mesh_catalog_shared() {
  if (!mesh_catalog_) mesh_catalog_ = std::make_shared<MeshCatalogShared>();
  return mesh_catalog_;
}

void CloudLinkStub::with_mesh_catalog(const std::function<void(MeshCatalog&)>& change) {
  auto c = mesh_catalog_shared();
  std::lock_guard lock(c->mutex);
  change(c->catalog);
}

void CloudLinkStub::serve_mesh_commands() {
  std::weak_ptr<MeshCatalogShared> weak = mesh_catalog_shared();
  auto refused = json_reply({{"error", "unauthorized"}}, 401);
  // Builds the handler for one catalogue field. The member pointer is followed at request time, so
  // changes made through with_mesh_catalog after the routes are set up still show.
  auto answer = [this, weak, refused](nlohmann::json MeshCatalog::*field) {
    return [this, weak, refused, field](const RecordedRequest& r) {
      if (!authorized(r)) return refused;
      auto s = weak.lock();
      std::lock_guard lock(s->mutex);
      // One status serves the three catalogue routes, so setting it to 503 makes them all fail
      // with 503. The leave route does not look at it.
      if (s->catalog.status != 200) return json_reply({{"error", "catalog_down"}}, s->catalog.status);
      if (field == &MeshCatalog::models) return json_reply({{"models", s->catalog.models}});
      return json_reply(s->catalog.*field);
    };
  };
  on("GET", "/api/mesh/host-stats", answer(&MeshCatalog::host_stats));
  on("GET", "/api/mesh/forecast", answer(&MeshCatalog::forecast));
  on("GET", "/api/mesh/models", answer(&MeshCatalog::models));
  // Checks the token and the shape of the body; the account's device list stays as it is.
  on("POST", "/api/mesh/leave", [this, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto body = r.json();
    if (!body.is_object() || !body["endpoint"].is_string()) return json_reply({{"error", "bad_request"}}, 400);
    return json_reply({{"ok", true}});
  });
}

}  // namespace velk::testkit
