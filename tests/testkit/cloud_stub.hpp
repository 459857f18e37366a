#pragma once
// A stub of the maker's cloud on loopback: HTTP and websockets on one port, as the real cloud
// serves them under one base address. Tests point VELK_CLOUD_URL (or a link's server) at
// `base_url()`.
//
// HTTP routes answer from handlers (exact paths or path prefixes, so a later store can serve a
// whole family such as /api/sync/...). `serve_account()` installs the account's routes as the cloud
// answers them: device login and logout, pairing, the account record, the hosted plan's status,
// token usage, skill submission, and the websockets of the PC session (/api/pc/ws) and the desktop
// stream (/api/pc/vnc/<id>), each checking the bearer token. Websocket routes hand every accepted
// connection to the test as a `WsPeer` that records what arrives and sends what the test says. A
// proxy route checks the upgrade request and then joins the raw connection to another loopback
// server (websockify, say), which answers the upgrade itself.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/stub_server.hpp"

namespace velk::testkit {

struct WsFrame {
  bool binary = false;
  std::string data;
};

// One websocket connection the stub accepted. Thread-safe.
class WsPeer {
 public:
  const RecordedRequest& request() const;  // the upgrade request
  void send_text(std::string text);
  void send_json(const nlohmann::json& value);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  // A close frame (the peer then ends), or the connection cut without one.
  void close();
  void drop();
  // Cut with a reset, as a cloud that vanishes mid-write does (whatever is unread is thrown away).
  void abort();
  // Reads stop after the frame in progress: what the client sends next piles up unread.
  void hold_reads();
  // Reads go on after hold_reads.
  void resume_reads();
  // Bytes of the frames this end has written to its socket so far (a writer the other side does
  // not read from stops growing it once the socket's buffers are full).
  std::size_t written_bytes() const;
  // Bytes that arrived but are not read yet (0 once the connection is gone).
  std::size_t unread_bytes() const;

  std::vector<WsFrame> frames() const;
  // The text frames that parse as JSON, in order.
  std::vector<nlohmann::json> messages() const;
  // Text messages whose "type" is `type`.
  std::vector<nlohmann::json> messages_of(std::string_view type) const;
  std::vector<std::string> pongs() const;
  bool ended() const;                 // the connection is gone (either side)
  bool ready() const;                 // its loop runs: what is posted to it is acted on
  bool close_frame_received() const;  // the client sent a close frame
  // Polls until `ready` holds or `limit` passes. The default limits are generous: suites run side
  // by side on a loaded machine, and a passing wait costs nothing.
  bool wait(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  bool wait_message(std::string_view type, std::size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  struct State;
  explicit WsPeer(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// One entry of a tar archive written by libarchive (another writer than the program's own).
struct TarEntry {
  std::string name;
  unsigned type = 0100000;  // AE_IFREG; 0040000 a folder, 0120000 a link
  std::string body;         // the contents, or a link's target
  unsigned mode = 0644;
  std::int64_t mtime = 500;
};
std::string gnu_tar(const std::vector<TarEntry>& entries);

class CloudLinkStub {
 public:
  CloudLinkStub();
  ~CloudLinkStub();
  CloudLinkStub(const CloudLinkStub&) = delete;
  CloudLinkStub& operator=(const CloudLinkStub&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // HTTP routes (the query is not part of the path). A later registration of the same route
  // replaces the earlier one; exact routes win over prefixes, longer prefixes over shorter ones.
  void on(std::string method, std::string path, Handler handler);
  void on_prefix(std::string method, std::string prefix, Handler handler);

  // A websocket route: `check` may refuse the upgrade with its reply; `subprotocol` is echoed;
  // `on_frame` acts on every frame a peer of the route sends, on that peer's thread.
  using WsCheck = std::function<std::optional<Reply>(const RecordedRequest&)>;
  using WsFrameHandler = std::function<void(const std::shared_ptr<WsPeer>&, const WsFrame&)>;
  void ws_route(std::string prefix, WsCheck check = {}, std::string subprotocol = {}, WsFrameHandler on_frame = {});
  // A route whose accepted upgrades are passed on, bytes as they are, to 127.0.0.1:`port`.
  void proxy_route(std::string prefix, int port, WsCheck check = {});

  std::vector<std::shared_ptr<WsPeer>> peers(std::string_view prefix) const;
  // The `index`th connection to the route (0 = first), once it is there.
  std::shared_ptr<WsPeer> wait_peer(std::string_view prefix, std::size_t index = 0,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Refused upgrades and proxied connections are recorded as requests too.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;

  // The account as `serve_account()` answers it. Change it through `account()` under its lock.
  struct Account {
    std::string token = "tok-7f3a9c";  // handed out by a confirmed device login
    std::string email = "ada@example.org";
    std::string user_code = "WXYZ-1234";
    std::string device_code = "dev-code-1";
    std::string verify_url;             // empty: base_url + "/verify"
    int polls_before_approval = 0;      // device polls answered 428 before the login is approved
    bool deny = false;                  // polls end with 410
    int me_status = 200;                // /api/me answers with this status...
    nlohmann::json me = {{"plan", "free"}, {"email", "ada@example.org"}};  // ...and this record
    int ai_status_code = 200;
    nlohmann::json ai_status = {{"active", false}, {"plan", "free"}};
    nlohmann::json pair = {{"url", "https://velk.app/pair/abc"}, {"expires_in", 300}};
    int pair_status = 200;
    nlohmann::json tokens = {{"items", nlohmann::json::array()}};
    int submit_status = 200;
    nlohmann::json submit = {{"status", "pending"}};
  };
  // Runs `change` on the account under the stub's lock.
  void with_account(const std::function<void(Account&)>& change);
  Account account() const;
  void serve_account();
  // Whether a request carries "authorization: Bearer <the account's token>".
  bool authorized(const RecordedRequest& request) const;

  void stop();

  // ---- the file sync (/api/sync/...) ----
  // A real store per root, so two programs can sync through the stub: the manifest, tar batches
  // both ways, files in parts, deletions and the settings push. With `epoch` set, a request
  // carrying another "x-velk-epoch" gets 409 "stale_epoch"; `busy` answers the next requests 409.
  // Every answer carries a "date" header with the cloud's clock, `clock_ahead` seconds ahead of
  // this computer's (negative: behind), as a device whose own clock is off sees it.
  struct SyncFile {
    std::string bytes;
    std::int64_t mtime = 0;
    bool exec = false;
  };
  struct SyncStore {
    std::map<std::string, std::map<std::string, SyncFile>> roots;  // root -> path -> file
    std::map<std::string, std::vector<std::string>> held;          // root -> held prefixes
    std::uint64_t epoch = 0;
    int busy = 0;
    int stale = 0;  // the next requests refused as "stale_epoch" whatever they carry
    std::int64_t clock_ahead = 0;
    // The manifest lists size and time only, as the cloud's listing does; set, it also names each
    // file's SHA-256 ("sha256"), a marker of its version, for tests of a cloud that gives one.
    bool list_digests = false;
    nlohmann::json profile;  // the last settings push
    std::map<std::pair<std::string, std::string>, std::string> incoming;  // parts received so far
    std::uint64_t served = 0;  // bytes of files sent so far, in download batches and parts
    // Each account's files are its own: `roots` and `profile` are those of the account signed in
    // at the stub (`owner`); the other accounts' wait here, by email, until switch_account.
    std::string owner = "ada@example.org";
    std::map<std::string, std::map<std::string, std::map<std::string, SyncFile>>> parked;
    std::map<std::string, nlohmann::json> parked_profiles;
  };
  // Another account answers from now on: its email and token (the device login hands them out,
  // /api/me names the email), and its own files in the sync store. The account before keeps its
  // files for when it answers again; its token is no longer taken.
  void switch_account(const std::string& email, const std::string& token);
  void serve_sync();
  void with_sync(const std::function<void(SyncStore&)>& change);
  // Runs `hook` with each sync request before the store answers it (outside the store's lock, so
  // the hook may hold the request back); an empty hook ends that.
  void run_before_sync(std::function<void(const RecordedRequest&)> hook);
  SyncStore sync_store();

  // ---- the compute mesh (/api/mesh/...) ----
  // The device registration checks the node's signature over "velk-mesh-device|<user>|<node>|<ts>"
  // and answers with the stub's own server key (a test key made per stub) and `relay`.
  struct MeshAccount {
    std::int64_t user_id = 42;
    bool whoami = true;              // false: /api/mesh/whoami answers 404 and /api/me is asked
    std::string relay;
    std::optional<std::string> server_key;  // set: answered instead of the stub's key
    std::vector<nlohmann::json> devices;    // registrations accepted, in order
    // The buyer's side (/api/mesh/prices, providers, reserve, release, complain, receipts).
    nlohmann::json prices = nlohmann::json::object();             // the price list as answered
    std::map<std::string, std::vector<nlohmann::json>> providers;  // model -> hosts offered, in order
    std::int64_t price_in = 1'000'000;   // of every reservation, per million tokens
    std::int64_t price_out = 2'000'000;
    std::int64_t budget = 1'000'000;     // a reservation's "tokens"
    std::optional<std::string> reserve_error;  // set: reservations are refused with it
    std::optional<std::string> reserve_host;   // set: reservations name this host instead
    std::vector<nlohmann::json> reservations;  // signed reservations issued, in order
    std::vector<std::string> released;         // reservation ids given back (on arrival)
    std::chrono::milliseconds release_delay{0};  // a slow cloud: each release answered this late
    std::vector<nlohmann::json> complaints;    // {"host", "reason"} bodies
    std::vector<nlohmann::json> receipts;      // countersigned receipts booked (both signatures checked)
    // GET /api/mesh/tokenizers answers `tokenizers` (model -> id) with `tokenizers_status`;
    // GET /api/mesh/tokenizer/<id> answers the bytes kept under the id, else 404. Neither needs a login.
    nlohmann::json tokenizers = nlohmann::json::object();
    int tokenizers_status = 200;
    std::map<std::string, std::string> tokenizer_files;  // id -> description file
  };
  void serve_mesh();
  void with_mesh(const std::function<void(MeshAccount&)>& change);
  MeshAccount mesh() const;
  std::string mesh_server_key() const;  // the stub's public key, 64 hex digits
  // Signs `message` with the stub's key (as the cloud signs reservations); 128 hex digits.
  std::string mesh_sign(std::string_view message) const;
  // A reservation signed with the stub's key, as /api/mesh/reserve issues it.
  nlohmann::json mesh_reservation(const std::string& id, const std::string& buyer, const std::string& host,
                                  const std::string& model, std::int64_t expires) const;

  // ---- the mesh relay (/api/mesh/relay) and the address reflector ----
  // The relay protocol of mesh/node/relay.hpp: a node's hello (its signature checked, the login's
  // token required), packets forwarded between nodes by their keys, punch requests passed on;
  // the reflector on a UDP socket at `udp_host` answers a probe with the address it came from.
  struct RelayStats {
    std::map<std::pair<std::string, std::string>, std::size_t> packets;  // (from, to) node ids -> count
    std::vector<nlohmann::json> punches;                               // {"from", "to", "addrs"}
    std::vector<std::string> nodes;                                    // nodes that said hello
    std::size_t probes = 0;                                            // reflector answers
  };
  void serve_mesh_relay(const std::string& udp_host = "127.0.0.1");
  RelayStats relay_stats() const;
  std::string relay_udp_address() const;  // "<ip>:<port>" of the reflector
  // Relay no packets between nodes (the relay is down): what arrives is dropped.
  void hold_relay(bool held);

  // ---- the mesh host's routes (/api/mesh/models, /api/mesh/announce, /api/mesh/test) ----
  // All check the bearer token; the requests are kept like every other (requests_to). The model
  // list answers {"models": catalogue}. An announce needs "endpoint" and "models" and answers
  // {"ok": true} plus, when `test_job` gives a value that is not null, {"test": that value}.
  void serve_mesh_host(nlohmann::json catalogue = nlohmann::json::array(), std::function<nlohmann::json()> test_job = {});

  // ---- the mesh commands' routes (/api/mesh/host-stats, /forecast, /models, /leave) ----
  // Each answers what the test set (login checked); a leave answers {"ok": true} and is found in
  // requests_to("/api/mesh/leave").
  struct MeshCatalog {
    nlohmann::json host_stats = nlohmann::json::object();
    nlohmann::json forecast = nlohmann::json::object();
    nlohmann::json models = nlohmann::json::array();  // the catalogue's "models"
    int status = 200;                                 // another status fails these GETs
  };
  void serve_mesh_commands();
  void with_mesh_catalog(const std::function<void(MeshCatalog&)>& change);

  struct State;
  struct SyncShared;
  struct MeshShared;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<SyncShared> sync_ = nullptr;  // made by the first sync call of the test
  std::shared_ptr<SyncShared> sync_shared();
  mutable std::shared_ptr<MeshShared> mesh_ = nullptr;  // made by the first mesh call of the test
  std::shared_ptr<MeshShared> mesh_shared() const;
  struct MeshCatalogShared;
  std::shared_ptr<MeshCatalogShared> mesh_catalog_ = nullptr;  // made by the first catalogue call
  std::shared_ptr<MeshCatalogShared> mesh_catalog_shared();
  struct RelayShared;
  std::shared_ptr<RelayShared> relay_;
};

}  // namespace velk::testkit
