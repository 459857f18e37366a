#pragma once
// The mesh node: this installation's key, its registration with the cloud and its one QUIC
// endpoint. One `Mesh` record lives for the whole process; the host and the buyer keep their
// state in it beside the node's own fields.
//
// Locks: each field has its own; none is held while talking to the cloud. Code that needs both
// the buyer's `chats` and `chat_locks` takes them in that order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mesh/identity.hpp"
#include "mesh/node/cloud.hpp"
#include "mesh/quic/endpoint.hpp"
#include "mesh/wire/records.hpp"
#include "settings/app_settings.hpp"
#include "shared/signatures.hpp"

namespace velk::mesh {

// What the mesh's background work needs of the program. The program binds it once at start.
class HostEnv {
 public:
  virtual ~HostEnv() = default;
  // The cloud's address and login while the user is signed in, else none.
  virtual std::optional<CloudAccess> cloud_access() const = 0;
  // A copy of the settings record.
  virtual settings::AppSettings settings() const = 0;
};

// The cloud's answer to a registration: its public key (64 hex digits; it signs reservations)
// and the relay address the node uses (possibly empty).
struct Registration {
  std::string server_key;
  std::string relay;
  bool operator==(const Registration&) const = default;
};

using Clock = std::chrono::steady_clock;

// One open mesh chat of the buyer: the host, the connection to it and the reservation it runs on.
struct BuyerChat {
  std::string host;  // the host's node id
  quic::Connection connection;
  Signed reservation;
  Receipt last_receipt;
  std::vector<std::uint64_t> fingerprints;
  std::string model;
  Clock::time_point last_used{};
};

struct PriceCache {
  nlohmann::json prices;
  Clock::time_point fetched{};
};

// The host's state; its fields come with the host's work.
struct HostState {};

struct MeshLinks;  // leave.hpp

struct BuyerState {
  std::mutex receipts_lock;
  std::vector<SignedReceipt> receipts;  // countersigned, not yet uploaded

  std::mutex chats_lock;
  std::map<std::string, BuyerChat> chats;  // mesh chat id -> chat

  std::shared_mutex prices_lock;
  std::optional<PriceCache> prices;

  std::mutex deferred_lock;
  std::map<std::string, Clock::time_point> deferred;  // host node id -> set aside at

  std::mutex chat_locks_lock;
  std::map<std::string, std::shared_ptr<std::mutex>> chat_locks;  // one call at a time per chat

  std::atomic<std::int64_t> spent{0};

  std::mutex program_chats_lock;
  std::map<std::string, std::set<std::string>> program_chats;  // conversation key -> mesh chat ids

  // The program's link, set once; while empty the mesh counts as not started.
  std::shared_ptr<HostEnv> app() const;
  // False (and nothing changes) when it was set before.
  bool set_app(std::shared_ptr<HostEnv> env);

 private:
  mutable std::mutex app_lock_;
  std::shared_ptr<HostEnv> app_;
};

// Limits of the node; the defaults are the real values.
struct NodeOptions {
  std::chrono::milliseconds connect_limit{20'000};
  std::string bind = "0.0.0.0:0";
  quic::Timeouts timeouts;
};

class Mesh {
 public:
  explicit Mesh(shared::Seed secret, NodeOptions options = {});
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  const shared::Seed secret;
  const std::string node_id;  // the public key, 64 lower-case hex digits
  const NodeOptions options;

  mutable std::shared_mutex registration_lock;
  std::optional<Registration> registration;
  mutable std::shared_mutex registered_for_lock;
  std::string registered_for;  // cloud address, "|", SHA-256 of the token (hex)

  struct LiveEndpoint {
    std::string relay;
    std::shared_ptr<quic::Endpoint> endpoint;
  };
  std::mutex endpoint_lock;
  std::optional<LiveEndpoint> endpoint;

  HostState host;

  // The host's work and the price list as the commands and the leave reach them (leave.hpp).
  mutable std::mutex links_lock;
  std::shared_ptr<const MeshLinks> links;
  BuyerState buyer;
};

// The record for the node's identity, every other field empty.
std::shared_ptr<Mesh> new_mesh(const NodeIdentity& identity, NodeOptions options = {});

// The registration identity of a login: address, "|", SHA-256 of the token in hex.
std::string registration_identity(const CloudAccess& access);

// Registers this device and node with the cloud unless this address and token were registered
// before in this process. A failure stores nothing: an earlier registration stays in use.
std::expected<Registration, std::string> node_start(Mesh& mesh, const CloudAccess& access);

std::optional<Registration> registration(const Mesh& mesh);

// Signing out: the cached server key and relay go with the login they came from.
void clear_registration(Mesh& mesh);

// The live endpoint; built on first use, rebuilt when the relay changed or it was closed.
std::expected<std::shared_ptr<quic::Endpoint>, std::string> build_endpoint(Mesh& mesh);

// A connection to the host `provider` describes (its key, its direct addresses, its relay).
std::expected<quic::Connection, std::string> connect(Mesh& mesh, const Provider& provider);

// COMPUTERNAME, else HOSTNAME, when set and valid UTF-8; else none.
std::optional<std::string> device_name();

}  // namespace velk::mesh
