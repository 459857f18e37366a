// The stub cloud's compute-mesh routes: the account id and the device registration, checked the
// way the cloud checks them (the bearer token, the node's signature, a recent time stamp), and
// the buyer's routes: prices, providers, reservations signed with the stub's own key, releases,
// complaints, countersigned receipts (both signatures checked before they are booked) and the
// tokenizers the buyer counts with.
#include <openssl/rand.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "shared/signatures.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::testkit {

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The bytes a reservation's signature covers: its fields in their fixed order, compact.
std::string reservation_bytes(const nlohmann::json& body) {
  // The ordered type keeps the keys as inserted; the plain json type sorts them by name, which
  // would give other bytes and another signature. A missing field throws.
  nlohmann::ordered_json o;
  for (const char* key : {"id", "buyer", "host", "model", "price_in", "price_out", "tokens", "expires"})
    o[key] = body.at(key);
  return o.dump();
}

// The bytes host and buyer sign for a receipt.
std::optional<std::string> receipt_payload(const nlohmann::json& receipt) {
  // Gives nothing when a field is missing and ignores extra ones. The leading tag keeps these
  // bytes distinct from a device registration, which is signed under its own tag.
  if (!receipt.is_object()) return std::nullopt;
  nlohmann::ordered_json o;
  for (const char* key : {"reservation", "chat", "seq", "prompt", "answer", "cost", "ts"}) {
    if (!receipt.contains(key)) return std::nullopt;
    o[key] = receipt[key];
  }
  return "velk-mesh-receipt|" + o.dump();
}

// The order of the tests matters: indexing a const json object with an absent key is undefined, so
// contains must come first.
bool text_at(const nlohmann::json& value, const char* key) {
  return value.is_object() && value.contains(key) && value[key].is_string();
}

}  // namespace

// State shared by the routes and the test. The mutex guards the account and the counter; the key
// is written only in the constructor and is read without the lock when signing.
struct CloudLinkStub::MeshShared {
  mutable std::mutex mutex;
  MeshAccount account;
  // Reservations numbered so far: two asked at once are numbered apart, as the cloud's are.
  std::size_t numbered = 0;
  shared::Seed key{};
  MeshShared() {
    // Without random bytes the signing key would stay all zero, so the test program stops here.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  }
};

// Creates the state on first use. serve_mesh calls this before it registers its routes, so the
// state exists when a handler first runs.
std::shared_ptr<CloudLinkStub::MeshShared> CloudLinkStub::mesh_shared() const {
  if (!mesh_) mesh_ = std::make_shared<MeshShared>();
  return mesh_;
}

// The change runs with the mutex held and must not call mesh, with_mesh or mesh_reservation, which
// would lock the same non-recursive mutex again.
void CloudLinkStub::with_mesh(const std::function<void(MeshAccount&)>& change) {
  auto m = mesh_shared();
  std::lock_guard lock(m->mutex);
  change(m->account);
}

// Returns a copy taken under the lock, so later requests do not alter what the caller looks at.
CloudLinkStub::MeshAccount CloudLinkStub::mesh() const {
  auto m = mesh_shared();
  std::lock_guard lock(m->mutex);
  return m->account;
}

// Builds and signs a reservation without recording it; the reserve route does the recording.
// Callers must not hold the mutex, as it is taken here.
nlohmann::json CloudLinkStub::mesh_reservation(const std::string& id, const std::string& buyer,
                                               const std::string& host, const std::string& model,
                                               std::int64_t expires) const {
  auto m = mesh_shared();
  nlohmann::json body;
  {
    // One hold of the lock reads both prices and the budget, so a concurrent change cannot mix old
    // and new values.
    std::lock_guard lock(m->mutex);
    body = {{"id", id},
            {"buyer", buyer},
            {"host", host},
            {"model", model},
            {"price_in", m->account.price_in},
            {"price_out", m->account.price_out},
            {"tokens", m->account.budget},
            {"expires", expires}};
  }
  // The body's keys are sorted in the answer while the signature covers the fixed field order, so
  // whoever checks it has to rebuild that order first.
  return {{"body", body}, {"key", mesh_server_key()}, {"sig", mesh_sign(reservation_bytes(body))}};
}

std::string CloudLinkStub::mesh_server_key() const { return shared::public_key_hex(mesh_shared()->key); }

std::string CloudLinkStub::mesh_sign(std::string_view message) const {
  return shared::sign_hex(mesh_shared()->key, message);
}

void CloudLinkStub::serve_mesh() {
  auto m = mesh_shared();
  // The handlers hold the state weakly and lock it for each request, leaving the stub as its
  // owner.
  std::weak_ptr<MeshShared> weak = m;
  auto refused = json_reply({{"error", "unauthorized"}}, 401);
  on("GET", "/api/mesh/whoami", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    if (!s->account.whoami) return json_reply({{"error", "not_found"}}, 404);
    return json_reply({{"id", s->account.user_id}});
  });
  on("POST", "/api/mesh/device", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    auto body = r.json();
    // Indexing a non-const object with an absent key inserts null, which fails the type test, so a
    // missing field gets the same 400 as a wrong type.
    if (!body.is_object() || !body["endpoint"].is_string() || !body["name"].is_string() || !body["sig"].is_string() ||
        !body["ts"].is_number_integer())
      return json_reply({{"error", "bad_request"}}, 400);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::int64_t ts = body["ts"];
    // The window includes both ends: at 1000, stamps from 700 to 1300 pass, while 699 and 1301 are
    // stale.
    if (ts < now - 300 || ts > now + 300) return json_reply({{"error", "stale_ts"}}, 400);
    const std::string endpoint = body["endpoint"];
    // For user 7, endpoint "ab" and stamp 1000 the signed text is "velk-mesh-device|7|ab|1000".
    // The endpoint is itself the public key in hex, so the node proves that it holds the matching
    // private key.
    const std::string signed_text =
        "velk-mesh-device|" + std::to_string(s->account.user_id) + "|" + endpoint + "|" + std::to_string(ts);
    if (!shared::verify_hex(endpoint, signed_text, body["sig"].get<std::string>()))
      return json_reply({{"error", "bad_signature"}}, 403);
    // Recorded only after all checks, so the list holds accepted registrations alone.
    s->account.devices.push_back(body);
    // A test can set another server key to be announced; otherwise it is the one that signs
    // reservations.
    return json_reply({{"server_key", s->account.server_key.value_or(shared::public_key_hex(s->key))},
                       {"relay", s->account.relay}});
  });
  on("GET", "/api/mesh/prices", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    return json_reply(s->account.prices);
  });
  on("GET", "/api/mesh/providers", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    std::vector<std::string> skip;
    std::stringstream list(r.param("skip"));
    // "a,b" gives two endpoints to leave out; an absent parameter gives none.
    for (std::string id; std::getline(list, id, ',');) skip.push_back(id);
    const bool verified_only = r.param("verified") == "true";
    std::lock_guard lock(s->mutex);
    nlohmann::json offered = nlohmann::json::array();
    // A model without an entry is answered with an empty list, not an error.
    auto found = s->account.providers.find(r.param("model"));
    if (found != s->account.providers.end())
      for (const auto& p : found->second) {
        if (std::find(skip.begin(), skip.end(), p.value("endpoint", "")) != skip.end()) continue;
        // A provider that does not say whether it is verified counts as unverified.
        if (verified_only && !p.value("verified", false)) continue;
        offered.push_back(p);
      }
    return json_reply({{"providers", offered}});
  });
  on("POST", "/api/mesh/reserve", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    auto body = r.json();
    if (!text_at(body, "buyer") || !text_at(body, "host") || !text_at(body, "model") ||
        !body.contains("prompt") || !body["prompt"].is_number_integer())
      return json_reply({{"error", "bad_request"}}, 400);
    std::string host = body["host"];
    std::string id;
    {
      // The lock is released before mesh_reservation, which takes the same mutex and would
      // otherwise deadlock.
      std::lock_guard lock(s->mutex);
      // A refusal comes before the numbering, so it uses up no number and the first granted
      // reservation is "res-1".
      if (s->account.reserve_error) return json_reply({{"error", *s->account.reserve_error}}, 402);
      // Lets a test have the reservation issued for a host other than the one asked for.
      if (s->account.reserve_host) host = *s->account.reserve_host;
      id = "res-" + std::to_string(++s->numbered);
    }
    // Valid for 600 seconds from now. Another request may run between the two locks, so the
    // recorded list need not follow the numbers.
    auto issued = mesh_reservation(id, body["buyer"], host, body["model"], now_seconds() + 600);
    std::lock_guard lock(s->mutex);
    s->account.reservations.push_back(issued);
    return json_reply({{"reservation", issued}});
  });
  on("POST", "/api/mesh/release", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    auto body = r.json();
    if (!text_at(body, "reservation")) return json_reply({{"error", "bad_request"}}, 400);
    {
      // Noted before the wait, so a test can see the release while its answer is still held back.
      std::lock_guard lock(s->mutex);
      s->account.released.push_back(body["reservation"]);
    }
    // A slow cloud answers late; setting the delay back to 0 lets a waiting answer go at once.
    const auto arrived = std::chrono::steady_clock::now();
    // The delay is read anew about every 10 ms, with the lock dropped while sleeping so that
    // with_mesh can change it meanwhile.
    for (;;) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(s->mutex);
        delay = s->account.release_delay;
      }
      if (std::chrono::steady_clock::now() - arrived >= delay) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return json_reply({{"ok", true}});
  });
  on("POST", "/api/mesh/complain", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    auto body = r.json();
    if (!text_at(body, "host") || !text_at(body, "reason")) return json_reply({{"error", "bad_request"}}, 400);
    std::lock_guard lock(s->mutex);
    s->account.complaints.push_back(body);
    return json_reply({{"ok", true}});
  });
  on("POST", "/api/mesh/receipts", [this, weak, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto s = weak.lock();
    auto body = r.json();
    if (!body.is_object() || !body.contains("receipts") || !body["receipts"].is_array())
      return json_reply({{"error", "bad_request"}}, 400);
    // The whole batch is checked before any of it is booked: if the third of three receipts fails,
    // the first two are not booked either.
    for (const auto& signed_receipt : body["receipts"]) {
      if (!text_at(signed_receipt, "host") || !text_at(signed_receipt, "host_sig") ||
          !text_at(signed_receipt, "buyer") || !text_at(signed_receipt, "buyer_sig"))
        return json_reply({{"error", "bad_request"}}, 400);
      // An absent receipt becomes null, for which receipt_payload gives nothing; that and a
      // missing field are answered as a bad signature.
      auto payload = receipt_payload(signed_receipt.value("receipt", nlohmann::json()));
      // Both parties must have signed the same bytes, and their host and buyer fields are the
      // public keys checked against.
      if (!payload || !shared::verify_hex(signed_receipt["host"].get<std::string>(), *payload,
                                          signed_receipt["host_sig"].get<std::string>()) ||
          !shared::verify_hex(signed_receipt["buyer"].get<std::string>(), *payload,
                              signed_receipt["buyer_sig"].get<std::string>()))
        return json_reply({{"error", "bad_signature"}}, 400);
    }
    std::lock_guard lock(s->mutex);
    // Receipts are appended as they come, so one sent twice is booked twice.
    for (const auto& signed_receipt : body["receipts"]) s->account.receipts.push_back(signed_receipt);
    return json_reply({{"ok", true}});
  });
  // The two tokenizer routes answer without asking for the bearer token. This one's status is set
  // by the test, so it can also play a failing list.
  on("GET", "/api/mesh/tokenizers", [weak](const RecordedRequest&) {
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    return json_reply(s->account.tokenizers, s->account.tokenizers_status);
  });
  on_prefix("GET", "/api/mesh/tokenizer/", [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    std::lock_guard lock(s->mutex);
    // What follows the prefix is the file's key: "/api/mesh/tokenizer/abc" looks up "abc".
    auto found = s->account.tokenizer_files.find(r.path.substr(std::string_view("/api/mesh/tokenizer/").size()));
    if (found == s->account.tokenizer_files.end()) return json_reply({{"error", "not_found"}}, 404);
    return text_reply(found->second, 200, "application/json");
  });
}

// ---- the mesh host's routes ----------------------------------------------------------------

void CloudLinkStub::serve_mesh_host(nlohmann::json catalogue, std::function<nlohmann::json()> test_job) {
  auto refused = json_reply({{"error", "unauthorized"}}, 401);
  auto bad = json_reply({{"error", "bad_request"}}, 400);
  on("GET", "/api/mesh/models", [this, refused, models = std::move(catalogue)](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    return json_reply({{"models", models}});
  });
  on("POST", "/api/mesh/announce", [this, refused, bad, test_job](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto body = r.json();
    if (!body.is_object() || !body["endpoint"].is_string() || !body["models"].is_array()) return bad;
    nlohmann::json answer = {{"ok", true}};
    // The function may be empty, and a null job means none is due; in both cases the answer has no
    // "test" field.
    if (test_job)
      if (auto job = test_job(); !job.is_null()) answer["test"] = std::move(job);
    return json_reply(answer);
  });
  // Checks only the form of the result and keeps nothing of it.
  on("POST", "/api/mesh/test", [this, refused, bad](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto body = r.json();
    if (!body.is_object() || !body["id"].is_string()) return bad;
    return json_reply({{"ok", true}});
  });
}

}  // namespace velk::testkit

// ---- the mesh commands: host statistics, forecast, catalogue and leaving ----

namespace velk::testkit {

// Separate from MeshShared and under its own mutex, so the command routes work without serve_mesh.
struct CloudLinkStub::MeshCatalogShared {
  std::mutex mutex;
  MeshCatalog catalog;
};

std::shared_ptr<CloudLinkStub::MeshCatalogShared> CloudLinkStub::mesh_catalog_shared() {
  if (!mesh_catalog_) mesh_catalog_ = std::make_shared<MeshCatalogShared>();
  return mesh_catalog_;
}

// As in with_mesh, the change runs under the lock and must not call back into this method.
void CloudLinkStub::with_mesh_catalog(const std::function<void(MeshCatalog&)>& change) {
  auto c = mesh_catalog_shared();
  std::lock_guard lock(c->mutex);
  change(c->catalog);
}

void CloudLinkStub::serve_mesh_commands() {
  std::weak_ptr<MeshCatalogShared> weak = mesh_catalog_shared();
  auto refused = json_reply({{"error", "unauthorized"}}, 401);
  // Makes one handler for each catalogue field, chosen by a member pointer, so the three GET
  // routes share the token check, the lock and the failure status.
  auto answer = [this, weak, refused](nlohmann::json MeshCatalog::*field) {
    return [this, weak, refused, field](const RecordedRequest& r) {
      if (!authorized(r)) return refused;
      auto s = weak.lock();
      std::lock_guard lock(s->mutex);
      // Any status but 200 makes all three catalogue routes fail with it; leaving is not affected.
      if (s->catalog.status != 200) return json_reply({{"error", "catalog_down"}}, s->catalog.status);
      // The models are wrapped in an object, while the statistics and the forecast go out just as
      // the test set them.
      if (field == &MeshCatalog::models) return json_reply({{"models", s->catalog.models}});
      return json_reply(s->catalog.*field);
    };
  };
  on("GET", "/api/mesh/host-stats", answer(&MeshCatalog::host_stats));
  on("GET", "/api/mesh/forecast", answer(&MeshCatalog::forecast));
  on("GET", "/api/mesh/models", answer(&MeshCatalog::models));
  // Needs only an endpoint in text form and changes no state, so leaving twice is answered the
  // same way.
  on("POST", "/api/mesh/leave", [this, refused](const RecordedRequest& r) {
    if (!authorized(r)) return refused;
    auto body = r.json();
    if (!body.is_object() || !body["endpoint"].is_string()) return json_reply({{"error", "bad_request"}}, 400);
    return json_reply({{"ok", true}});
  });
}

}  // namespace velk::testkit
