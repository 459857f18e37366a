#pragma once
// The endpoint's insides, shared by the I/O thread (endpoint.cpp) and the blocking calls of
// connections and streams (connection.cpp). Everything here is guarded by Core::mutex: ngtcp2's
// connections are not thread-safe, so every call into them holds it.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mesh/quic/endpoint.hpp"
#include "mesh/quic/handshake_queue.hpp"
#include "mesh/quic/ticket_box.hpp"

namespace velk::mesh::quic::detail {

inline constexpr std::size_t cid_length = 18;
// Written but unacknowledged bytes of one stream beyond which write() waits.
inline constexpr std::uint64_t send_buffer_cap = 1 << 20;

struct StreamState {
  std::int64_t id = 0;
  // Receiving half.
  std::string received;
  std::size_t read_pos = 0;
  bool fin_received = false;
  bool reset_received = false;
  bool read_stopped = false;
  // Receive window: the peer may send up to `consumed + window` on the stream; `granted` is the
  // offset it has been told so far. `window` starts at (and never goes below) the transport's
  // initial window for the stream, `base_window`.
  std::uint64_t base_window = 0, window = 0, consumed = 0, granted = 0;
  // Sending half. Chunks stay where they are until acknowledged: ngtcp2 keeps pointing into them
  // for retransmission.
  std::deque<std::string> chunks;
  std::uint64_t chunks_offset = 0;  // stream offset of chunks.front()
  std::size_t send_index = 0;       // the chunk holding offset `sent`, or past the end
  std::uint64_t send_index_offset = 0;
  std::uint64_t written = 0, sent = 0, acked = 0;
  bool fin_requested = false, fin_sent = false;
  bool write_closed = false;  // reset here, or stopped by the peer
  bool closed = false;        // QUIC is done with the stream
  // An incoming stream held back until its first message is in (ServeLimits::first_max).
  bool gated = false;
  std::chrono::steady_clock::time_point gate_deadline{};
  bool taken = false;  // handed to the program (accept_bi or next_incoming)
  // Stream::on_closed's hook, run once when QUIC is done with the stream.
  std::function<void()> on_closed;

  // QUIC is done with the stream (its credit goes back to the peer now): the hook runs here, on
  // the I/O thread under the endpoint's lock.
  void close_now() {
    closed = true;
    if (auto hook = std::move(on_closed)) {
      on_closed = nullptr;
      hook();
    }
  }

  void start_window(std::uint64_t initial) { base_window = window = granted = initial; }
  bool has_pending() const {
    return !closed && !write_closed && (sent < written || (fin_requested && !fin_sent));
  }
};

enum class Phase { handshaking, established, closed };

struct ConnState {
  struct Core* core = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  bool server = false;
  SocketAddress remote;
  NodeKey expected_peer{};  // the client's expectation
  NodeKey peer{};
  bool peer_known = false;
  std::string tls_failure;  // why our own check refused the handshake
  std::string refusal;      // why the server turns away a finished handshake
  Phase phase = Phase::handshaking;
  CloseInfo close;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_bi, incoming_uni;
  std::vector<std::string> cids;
  // Bytes that arrived for no reader (a stopped or dropped stream): given back to the peer's
  // connection window on the next write round.
  std::uint64_t unread_credit = 0;
  // A connection this endpoint accepted whose incoming streams wait for their first message.
  bool gate = false;
  bool proven = false;
  // A first message of one of its streams reached the program (which is checking it).
  bool shown = false;
  // The ticket a client sends in its first flight, sealed to the server; on a server the one it
  // opened with its sender's signature, until the endpoint has judged it (Core::judge_ticket).
  std::string ticket;
  std::string ticket_proof;
  // The destination ID of the client's first Initial: what a ticket's signature names.
  std::string first_dcid;
  // The node that ticket vouches for, signed by that node's key for this connection: the
  // connection keeps its place in the pool of unproven ones. Its handshake must prove the same
  // key, or the place goes.
  std::optional<NodeKey> vouched_for;
  std::chrono::steady_clock::time_point created_at{};
  std::chrono::steady_clock::time_point established_at{};
  // When the peer's last packet came, and the program's watches of the peer (Connection::Watch):
  // while there is one, the peer is probed after Timeouts::probe of quiet and the connection is
  // closed once nothing came for Timeouts::silence since the later of the two times.
  std::chrono::steady_clock::time_point last_heard{};
  // A packet was read for it, or its timer handled, in this round of the I/O thread: it writes.
  bool heard = false;
  int watchers = 0;
  std::chrono::steady_clock::time_point watched_since{};
  // The program's share of the connection once it holds one: streams handed out by
  // Endpoint::next_incoming join it.
  std::weak_ptr<ConnHandle> handle;
  // Taken through Endpoint::next_incoming: its ready streams go to the endpoint's ready queue
  // (a connection served through accept_bi keeps them to itself).
  bool loop_served = false;

  ~ConnState();
};

struct Core {
  int fd = -1;
  int wake_fd = -1;
  SocketAddress local;
  std::shared_ptr<TlsIdentity> identity;
  gnutls_priority_t priority = nullptr;
  Timeouts timeouts;
  std::function<bool(const NodeKey&)> accept_peer;
  std::function<std::optional<NodeKey>(std::string_view)> check_ticket;
  std::unique_ptr<const TicketOpener> tickets;
  std::unique_ptr<const TicketSealer> sealer;
  // First destination IDs whose ticket held a place, for a while: a copy of a buyer's whole first
  // flight sent again later holds none. Bounded (the oldest go first).
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> ticket_dials;
  std::set<std::string> ticket_dial_ids;
  // What next_handshake found of the ticket in the first flight it hands out (the node it vouches
  // for, or none when it holds nothing), which judge_ticket then takes instead of asking
  // check_ticket again.
  struct CheckedTicket {
    std::string dcid, ticket;
    std::optional<NodeKey> names;
  };
  std::optional<CheckedTicket> checked_ticket;

  std::mutex mutex;
  std::condition_variable changed;
  // Programs' calls waiting for the mutex: the I/O thread, which takes it round after round while
  // handshakes wait, lets them in first.
  std::atomic<int> callers{0};
  std::unique_lock<std::mutex> caller_lock() {
    ++callers;
    std::unique_lock<std::mutex> lock(mutex);
    --callers;
    return lock;
  }
  // Datagrams of handshakes this endpoint serves, for the time left between the packets of the
  // connections already in, in three lanes. Those of handshakes a valid ticket vouches for go
  // first, and no other lane's datagrams push them out. A first flight that carries a ticket waits
  // for its check in a lane of its own, in turn by network, checked for a bounded time each round:
  // a flood of tickets that hold nothing costs bounded work and keeps another network's buyer one
  // turn of the networks away.
  // The rest, and a first flight whose ticket holds nothing, wait in `handshakes`.
  HandshakeQueue ticketed{HandshakeLimits{4, 16, 256, std::chrono::milliseconds(3000)}};
  HandshakeQueue to_check{HandshakeLimits{2, 8, 512, std::chrono::milliseconds(2000)}};
  HandshakeQueue handshakes;
  std::vector<std::shared_ptr<ConnState>> conns;
  std::map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  ServeLimits serve;
  DialLimits dial;
  // Incoming bidirectional streams ready for the program, for Endpoint::next_incoming.
  std::deque<std::pair<std::weak_ptr<ConnState>, std::weak_ptr<StreamState>>> ready;
  // Streams waiting for their first message, oldest first (their deadlines come in that order).
  std::deque<std::pair<std::weak_ptr<ConnState>, std::weak_ptr<StreamState>>> gated;
  std::size_t waiting_bytes = 0;
  // Relayed peers: their tunnel addresses both ways, the relay link's sender, and what it handed
  // in for the I/O thread (bounded: a flood is dropped like lost datagrams).
  Endpoint::TunnelSend tunnel_send;
  std::map<std::string, NodeKey> tunnel_peers;  // address bytes -> key
  std::map<NodeKey, SocketAddress> tunnel_addresses;
  std::deque<std::pair<NodeKey, std::string>> tunnel_inbox;
  Endpoint::RawHandler raw_handler;
  Endpoint::IncomingHandler incoming_handler;
  std::weak_ptr<Core> self;
  std::optional<SocketAddress> public_address;
  // Streams to reset once ngtcp2's callbacks have returned.
  std::vector<std::pair<std::shared_ptr<ConnState>, std::shared_ptr<StreamState>>> to_refuse;
  // Connections closed here, by their IDs: a peer that missed the one CONNECTION_CLOSE (a full
  // socket buffer drops it) gets it again when its next packet comes, for a while, instead of
  // waiting out its idle time-out.
  struct Closed {
    std::string packet;
    SocketAddress remote;
    std::chrono::steady_clock::time_point until;
    std::chrono::steady_clock::time_point last_sent;
  };
  std::map<std::string, std::shared_ptr<Closed>> closed_cids;
  bool closing = false;
  bool closed = false;
  bool write_again = false;  // a connection had more to send than one round allowed
  std::jthread io;

  ~Core();
  void wake();
  void run();

  // Under the mutex.
  std::shared_ptr<ConnState> new_client(const NodeKey& peer, const SocketAddress& remote, std::string& error,
                                        std::string_view ticket = {});
  void write_connection(ConnState& c);
  // Sends CONNECTION_CLOSE (application code) and ends the connection.
  void close_connection(ConnState& c, std::uint64_t code, std::string_view reason);
  // Ends the connection locally; its streams and waiters see `info`.
  void end_connection(ConnState& c, CloseInfo info);
  // A gated stream's first message is in: hand it to the program.
  void release_stream(ConnState& c, const std::shared_ptr<StreamState>& s);
  // Resets both halves of a stream the program never saw and forgets what it held.
  void refuse_stream(ConnState& c, StreamState& s);
  // Drops what a gated stream holds from the shared count.
  void ungate(StreamState& s);
  // The receive window a new stream starts with (what the transport parameters promised).
  std::uint64_t initial_window(const ConnState& c, bool local, bool bidi) const;
  // Room for a new connection from `from`: an unproven one closed when the pool of unproven
  // connections (ServeLimits::unproven) or its address's share is full, or when all connections
  // are taken. False when there is none to be had.
  bool make_room(const SocketAddress& from);
  // A server connection's ticket is in (with the client's hello): it vouches for the node it names
  // when valid here and signed by that node for this connection, unless its first flight was seen
  // holding a place before.
  void judge_ticket(ConnState& c);
  // The node a first flight to `dcid` whose hello carried `sealed` would hold a place for, judged
  // as judge_ticket judges it, keeping nothing.
  std::optional<CheckedTicket> ticket_holds(std::string_view sealed, std::string_view dcid) const;
  // Queues a datagram of a handshake a peer makes: `existing` is its connection, if it has one.
  void queue_handshake(const std::uint8_t* data, std::size_t length, const SocketAddress& from,
                       const ConnState* existing);
  // The next handshake datagram to handle at `now`: one a valid ticket vouches for, else (while
  // `checks_left` lasts, one check each, and the clock is before `checks_until`) a first flight
  // whose ticket holds a place, else the next of the rest in turn. A first flight whose ticket
  // holds nothing joins the rest.
  std::optional<HandshakeQueue::Datagram> next_handshake(
      std::chrono::steady_clock::time_point now, int& checks_left,
      std::chrono::steady_clock::time_point checks_until = std::chrono::steady_clock::time_point::max());
  bool handshakes_waiting() const { return !ticketed.empty() || !to_check.empty() || !handshakes.empty(); }
  std::shared_ptr<ConnState> shared_of(ConnState& c);
  // The next new connection or ready stream for the program, under the lock.
  std::optional<Incoming> take_incoming(const std::shared_ptr<Core>& self);
  void send_packet(const SocketAddress& to, const std::uint8_t* data, std::size_t length);
  using RawHandler = Endpoint::RawHandler;

 private:
  // A packet as it comes: one of a connection already in (or of a handshake this endpoint makes)
  // is read at once; one of a handshake a peer makes waits in `handshakes`.
  void take_packet(const std::uint8_t* data, std::size_t length, const SocketAddress& from);
  // A packet read in full: its connection's, or a new connection's when there is room. The
  // connection it went to, if any.
  std::shared_ptr<ConnState> handle_packet(const std::uint8_t* data, std::size_t length, const SocketAddress& from);
  // Watched connections whose peer has been silent too long are closed.
  void close_silent(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::duration silence_limit(ConnState& c) const;
  void read_into(const std::shared_ptr<ConnState>& c, const std::uint8_t* data, std::size_t length,
                 const SocketAddress& from);
  std::shared_ptr<ConnState> new_server(const ngtcp2_pkt_hd& hd, const SocketAddress& remote);
  void fail_connection(ConnState& c, int liberr);
  // Sends CONNECTION_CLOSE and keeps it for the connection's IDs (see closed_cids).
  void send_close(ConnState& c, const ngtcp2_connection_close_error& e);
  // A short-header packet for one of this endpoint's connections, live or just closed.
  bool is_ours(const std::uint8_t* data, std::size_t length) const;
  void handle_timers();
  void refuse_pending();
  // The earliest moment a gate or proof deadline needs a look, if any.
  std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
};

// A user's share of a connection: the last one to go closes it.
struct ConnHandle {
  std::shared_ptr<Core> core;
  std::shared_ptr<ConnState> state;
  ~ConnHandle();
};

// A program's share of one stream: the last one to go winds the stream down.
struct StreamOwner {
  std::shared_ptr<ConnHandle> conn;
  std::shared_ptr<StreamState> state;
  ~StreamOwner();
};

ngtcp2_tstamp now_ns();
// Where a peer comes from, for the shares of what peers get before they prove anything: its
// network (/24, /64; a relayed peer's tunnel address stands for that one node).
std::string source_network(const SocketAddress& address);
inline std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}
inline void random_bytes(std::uint8_t* out, std::size_t length) { gnutls_rnd(GNUTLS_RND_RANDOM, out, length); }
// What each new connection starts with (callbacks.cpp): ngtcp2's callbacks, its settings and
// transport parameters as this endpoint's limits make them, and its TLS session ("" or why not).
ngtcp2_callbacks make_callbacks(bool server);
void fill_settings(const Core& core, bool server, ngtcp2_settings& settings, ngtcp2_transport_params& params);
std::string set_up_tls(Core& core, ConnState& c);
ngtcp2_path path_of(ConnState& c);
SocketAddress remote_of(const ngtcp2_path& path);

}  // namespace velk::mesh::quic::detail
