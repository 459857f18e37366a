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
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mesh/identity.hpp"
#include "mesh/receipt_book/host_status.hpp"
#include "mesh/receipt_book/buyer_receipts.hpp"
#include "mesh/receipt_book/receipt_book.hpp"
#include "mesh/node/cloud.hpp"
#include "mesh/node/intake.hpp"
#include "mesh/node/offered_model.hpp"
#include "mesh/quic/endpoint.hpp"
#include "mesh/wire/records.hpp"
#include "settings/app_settings.hpp"
#include "shared/signatures.hpp"
#include "util/worker_pool.hpp"

namespace velk::mesh {

namespace tokens {
class TokenizerCache;  // mesh/buyer/tokens.hpp
}

class Mesh;

// The close code of a host's connections to its buyers when it stops offering (its owner stopped
// sharing or quit): a buyer whose answer ends with it was left, whether or not the "bye" came first.
inline constexpr std::uint64_t kNotOfferingCode = 1;

// What the mesh's background work needs of the program. The program binds it once at start.
class HostEnv {
 public:
  virtual ~HostEnv() = default;
  // The cloud's address and login while the user is signed in, else none.
  virtual std::optional<CloudAccess> cloud_access() const = 0;
  // A copy of the settings record.
  virtual settings::AppSettings settings() const = 0;
  // One pass of the host's offer loop (announcing and serving while sharing is allowed); the
  // program binds it, elsewhere it does nothing.
  virtual void host_pass(const std::shared_ptr<Mesh>& /*mesh*/) {}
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
  Clock::time_point last_used{};  // when the last receipt was accepted (at first: reserved)
  std::uint64_t request_bytes = kUnannouncedRequestBytes;  // the largest request the host takes
  // Turns reading the host's answer now: such a chat is in use however long ago its last receipt
  // came, so no sweep or eviction takes it.
  std::size_t turns = 0;
  // Taken back after its model stalled, on nothing but its program's answer to a dial: until its
  // first piece comes, the turn waits the probation wait for it rather than the answer wait.
  bool on_probation = false;
};

struct PriceCache {
  nlohmann::json prices;
  Clock::time_point fetched{};
};

// One buyer's chat on this host: its history in the local model's form and the running receipt
// under the reservation it runs on now.
struct HostChat {
  std::string buyer;  // the buyer's node id
  std::string model;  // the mesh model id
  std::vector<json::Json> messages;
  Reservation reservation;
  Receipt receipt;
  Clock::time_point last_active{};
  std::uint64_t size = 0;  // compact JSON bytes of all messages
};

// A reservation serves one chat only.
struct ChatBinding {
  std::string chat_key;
  std::int64_t until = 0;  // Unix seconds
};

// How many turns use the local model server at once. A new count brings a new pool; turns keep
// the permits of the pool they took them from.
class SlotPool {
 public:
  explicit SlotPool(std::uint32_t permits) : free_(permits) {}
  // False when no permit came within `limit`.
  bool acquire_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    cv_.notify_one();
  }
  std::uint32_t available() const {
    std::lock_guard lock(mutex_);
    return free_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint32_t free_;
};

struct HostState {
  std::mutex chats_lock;
  std::map<std::string, HostChat> chats;  // buyer id "/" chat id -> chat

  std::mutex bindings_lock;
  std::map<std::string, ChatBinding> bindings;  // reservation id -> chat

  // Countersigned receipts and claims on disk; set when hosting starts.
  std::mutex book_lock;
  std::shared_ptr<host::ReceiptBook> book;

  std::mutex offered_lock;
  std::vector<host::OfferedModel> offered;
  std::vector<std::pair<std::string, std::string>> prepared;  // (id, digest)

  std::mutex slots_lock;
  std::shared_ptr<SlotPool> slots = std::make_shared<SlotPool>(1);
  std::atomic<std::uint32_t> slot_count{1};

  std::mutex speeds_lock;
  std::map<std::string, std::uint32_t> speeds;  // model id -> tokens per second

  host::HostStatus status;  // offer state, answers served, credit earned

  std::atomic<bool> accepting{false};
  std::atomic<bool> announced{false};
  std::atomic<bool> refresh_due{false};  // a preparation finished: refresh the offer

  std::mutex offer_error_lock;
  std::optional<std::pair<std::string, std::string>> last_offer_error;  // (code, detail)

  std::mutex connections_lock;
  std::map<std::string, quic::Connection> connections;  // buyer id -> live connection

  // Streams in flight per node and per reservation, request bytes being taken in.
  Intake intake;

  std::shared_ptr<host::ReceiptBook> receipt_book() {
    std::lock_guard lock(book_lock);
    return book;
  }

  // Reservations whose cloud signature was verified (key, signature and signed bytes), so the
  // turns of an open chat do not verify the same one again. Bounded: when full it starts over.
  std::mutex verified_lock;
  std::set<std::string> verified;
  bool signature_verified(const std::string& id) {
    std::lock_guard lock(verified_lock);
    return verified.contains(id);
  }
  void remember_signature(std::string id) {
    std::lock_guard lock(verified_lock);
    if (verified.size() >= 4096) verified.clear();
    verified.insert(std::move(id));
  }
  std::shared_ptr<SlotPool> slot_pool() {
    std::lock_guard lock(slots_lock);
    return slots;
  }
};

struct MeshLinks;  // leave.hpp

// One turn bought and paid for, as the window lists it.
struct BuyerPurchase {
  std::string model;
  std::string host;          // the host's node id
  std::int64_t cost = 0;     // millionths of a euro, the unit of `spent`
  std::uint64_t prompt = 0;  // tokens of this turn (the receipt's totals less the last receipt's)
  std::uint64_t answer = 0;
  std::int64_t at = 0;  // Unix seconds when the receipt was accepted
  bool operator==(const BuyerPurchase&) const = default;
};

// A period of the mesh's: `real`, or in a test build the milliseconds the variable `name` gives.
std::chrono::milliseconds test_period(const char* name, std::chrono::milliseconds real);

// How long a buyer waits for the next piece of an answer: 120 s (a test build may shorten it).
std::chrono::milliseconds answer_wait();
// The longest a whole answer may take: 900 s (a test build may shorten it).
std::chrono::milliseconds turn_wait();

struct BuyerState {
  // How many of the latest purchases the buyer keeps in memory for the window.
  static constexpr std::size_t kRecentPurchases = 20;

  std::mutex receipts_lock;
  std::vector<SignedReceipt> receipts;  // countersigned, not yet uploaded
  // The same receipts on disk (those of an upload in flight too) until the cloud has them; set
  // once before the node's tasks start, none in tests that keep them in memory only.
  std::shared_ptr<BuyerReceiptFile> receipt_file;
  // The tokenizers that bound what a host may charge; set once before the node's tasks start.
  std::shared_ptr<tokens::TokenizerCache> tokenizers;

  std::mutex chats_lock;
  std::map<std::string, BuyerChat> chats;  // mesh chat id -> chat

  std::shared_mutex prices_lock;
  std::optional<PriceCache> prices;

  std::mutex deferred_lock;
  std::map<std::string, Clock::time_point> deferred;  // host node id -> set aside at
  // Hosts set aside because they stopped answering a turn (their program or computer gone, their
  // model stalled), with the words the turn failed with: while set aside they are not dialled
  // again even when no other host is left, and a call that finds no other host of the model ends
  // with those words. Under deferred_lock.
  struct StoppedHost {
    std::string model;
    std::string reason;
    Clock::time_point at{};
    // The direct path fell silent while this node has a relay: the host may still answer through
    // its own, and is looked at there once before it counts as gone.
    bool relay_may_answer = false;
    // The addresses it was listed with: a listing with others is a new announcement (its program
    // started again), a sign of life.
    std::vector<std::string> addrs;
    // Its model stalled while its program went on answering: a short dial looks whether it is
    // back, until one such look finds nobody.
    bool dial_look = false;
  };
  std::map<std::string, StoppedHost> stopped;  // host node id -> why and when

  std::mutex chat_locks_lock;
  std::map<std::string, std::shared_ptr<std::mutex>> chat_locks;  // one call at a time per chat

  std::atomic<std::int64_t> spent{0};

  std::mutex purchases_lock;
  std::deque<BuyerPurchase> purchases;  // oldest first, at most kRecentPurchases

  // Keeps `p` among the recent purchases, dropping the oldest beyond the limit.
  void record_purchase(BuyerPurchase p);
  // The recent purchases, newest first.
  std::vector<BuyerPurchase> recent_purchases();

  std::mutex program_chats_lock;
  std::map<std::string, std::set<std::string>> program_chats;  // conversation key -> mesh chat ids

  // The one connection the chats to a host share, with the calls that hold it while they set up
  // a chat on it; it closes when the last chat using it goes and no call holds it. Taken after
  // `chats_lock` where both are held.
  struct SharedConnection {
    std::mutex dial;              // one call dials the host at a time
    quic::Connection connection;  // not valid until dialled
    std::size_t holds = 0;        // under connections_lock
  };
  std::mutex connections_lock;
  std::map<std::string, std::shared_ptr<SharedConnection>> connections;  // host node id -> its connection
  // Hosts that closed this node's last connection to them (pushed out as busy, or as they stopped
  // offering) or turned its dial away: a host under a flood does so. The next dial waits for its
  // reservation and carries it in the first flight, which such a host serves ahead of newcomers.
  // Under connections_lock.
  std::set<std::string> ticket_first;

  // Mesh chats of calls outside a program conversation (the local API) that no call uses now:
  // the next such call of the model takes one up, reservation and connection included.
  std::set<std::string> idle_own_chats;  // under chats_lock

  // The connections running turns read, one entry per turn (under chats_lock): a chat's record
  // removed meanwhile (swept, ended, its host's "bye") leaves its connection open until the turn
  // that reads it is over.
  std::vector<quic::Connection> turn_connections;

  // Time limits of the buyer's calls; the defaults are the real values.
  std::chrono::milliseconds frame_wait = answer_wait();  // a turn with no piece of answer this long fails
  std::chrono::milliseconds turn_limit = turn_wait();  // the longest a whole answer may take
  std::chrono::milliseconds defer_for{120'000};   // a host set aside is skipped this long
  // How long a host whose direct path fell silent is given to answer through its relay.
  std::chrono::milliseconds relay_look = test_period("VELK_MESH_RELAY_LOOK_MS", std::chrono::milliseconds(1'500));
  // How long the first piece of a host taken back after a stall may take: its program's answer to
  // a dial says nothing of its model, and a model still stuck must not cost a call the answer wait.
  std::chrono::milliseconds probation_wait = test_period("VELK_MESH_PROBATION_MS", std::chrono::milliseconds(10'000));
  std::chrono::milliseconds prices_fresh{60'000};  // the price list is asked again after this

  // The program's link, set once; while empty the mesh counts as not started.
  std::shared_ptr<HostEnv> app() const;
  // False (and nothing changes) when it was set before.
  bool set_app(std::shared_ptr<HostEnv> env);

  // Runs `work` on the buyer's one background thread (made on first use, then kept): what follows
  // a turn (saving and uploading its receipt, complaints, giving reservations back) never holds
  // the turn up. False when its queue is full; the work is dropped (the idle sweep and the next
  // uploads catch up with it).
  bool later(std::function<void()> work);

 private:
  mutable std::mutex app_lock_;
  std::shared_ptr<HostEnv> app_;
  std::mutex background_lock_;
  std::shared_ptr<util::WorkerPool> background_;
};

// What a node allows the buyers that connect to it: a stream costs nothing of the host's until
// its first message ("hello", "end" or "ping", all small) is in, within a few seconds; one node
// holds two connections with eight streams each (two until it has shown a reservation); a
// connection that shows none within ten seconds is closed, and those that have not shown one yet
// have a small pool of their own, bounded per source address, so a flood of fresh keys leaves
// room for a paying buyer. What a peer may send unread is a small window per stream and per
// connection. A buyer's connection takes one-way streams from its host ("bye") and nothing else.
quic::ServeLimits node_serve_limits();
quic::DialLimits node_dial_limits();
// A host's direct addresses get a few seconds (a punched NAT opens within one) before its relay.
quic::Timeouts node_timeouts();

class Relays;  // relay.hpp

// Limits of the node; the defaults are the real values.
struct NodeOptions {
  std::chrono::milliseconds connect_limit{20'000};
  std::string bind = "0.0.0.0:0";
  quic::Timeouts timeouts = node_timeouts();
  quic::ServeLimits serve = node_serve_limits();
  quic::DialLimits dial = node_dial_limits();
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
    std::shared_ptr<Relays> relays;  // its relay links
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

// A connection to the host `provider` describes (its key, its direct addresses, its relay). A
// `ticket` (reservation_ticket) goes in the first flight, signed by this node for the connection
// and sealed to the host: the host keeps the connection's place through a flood of unproven ones
// from that flight on, as long as the handshake proves this node's key.
// With `relay_only`, only the host's relay is tried, for at most `limit` (when set): a look at
// whether a host whose direct path fell silent still answers through its relay.
struct DialWay {
  bool relay_only = false;
  std::optional<std::chrono::milliseconds> limit;
};
std::expected<quic::Connection, std::string> connect(Mesh& mesh, const Provider& provider,
                                                     std::string_view ticket = {}, const DialWay& way = {});

// A reservation as the ticket of a connection's first flight: its compact JSON.
std::string reservation_ticket(const Signed& reservation);
// The buyer a ticket vouches for at this host: a reservation the cloud's registered key signed for
// this host that has not expired. None for anything else.
std::optional<quic::NodeKey> ticket_buyer(const Mesh& mesh, std::string_view ticket);

// COMPUTERNAME, else HOSTNAME, when set and valid UTF-8; else none.
std::optional<std::string> device_name();

}  // namespace velk::mesh
