#pragma once
// The compute mesh's transport: QUIC (ngtcp2 over GnuTLS TLS 1.3) on one UDP socket per node.
// A node is addressed by its Ed25519 public key; both sides of every connection prove their key in
// the handshake and check it against the node they expect. The calls block their thread; one I/O
// thread per endpoint reads and writes the socket and runs QUIC's timers, flow control and
// retransmission.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/quic/address.hpp"
#include "mesh/quic/tls_identity.hpp"
#include "shared/signatures.hpp"

namespace velk::mesh::quic {

// The one application protocol every node offers and accepts.
inline constexpr std::string_view alpn = "velk/mesh/1";

// The texts a stream's read and write fail with. The connection ended (closed by either side,
// timed out, or the endpoint closed):
inline constexpr std::string_view connection_lost_text = "connection lost";
// This stream was reset or stopped by either side, or written after its finish:
inline constexpr std::string_view closed_stream_text = "closed stream";
// Never produced: this transport sends no early (0-RTT) data, so none can be rejected.
inline constexpr std::string_view zero_rtt_rejected_text = "0-RTT rejected";
// The close code of a connection the endpoint turns away because too many wait to be accepted.
inline constexpr std::uint64_t busy_code = 2;
// Stream::read with a limit that ran out.
inline constexpr std::string_view read_timeout_text = "read timed out";
// Stream::write with a limit that ran out.
inline constexpr std::string_view write_timeout_text = "write timed out";
// The code of a stream the endpoint reset itself: its first message was too large or too late.
inline constexpr std::uint64_t refused_stream_code = 3;
// Connection::open_bi with a limit that ran out while the peer allowed no further stream.
inline constexpr std::string_view no_stream_text = "no stream within the time";
// The close code and reason of a connection this side closed because the peer it waited on sent
// nothing, not even an acknowledgement of the probes, for Timeouts::silence (Connection::Watch).
inline constexpr std::uint64_t silent_code = 4;
inline constexpr std::string_view peer_silent_reason = "peer silent";

struct Timeouts {
  // One handshake attempt at one address.
  std::chrono::milliseconds handshake{10'000};
  // How long a connect tries a peer's direct addresses (all at once) before it turns to the
  // addresses through a relay.
  std::chrono::milliseconds direct{10'000};
  // A connection without any packet from the peer for this long is lost.
  std::chrono::milliseconds idle{30'000};
  // Pings keep an otherwise quiet connection (a chat between turns) from idling out.
  std::chrono::milliseconds keep_alive{10'000};
  // While the program waits on the peer (Connection::Watch): a probe after this much quiet, and
  // a peer that has sent nothing for `silence` (never less than three of the path's probe
  // time-outs) is taken for gone, long before the idle time-out.
  std::chrono::milliseconds probe{1'000};
  std::chrono::milliseconds silence{3'000};
};

struct CloseInfo {
  bool application = false;  // closed by a program with a code of its own, not by QUIC itself
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;
  // What happened, for logs and errors: "closed by the peer (code 1: not offering)", "idle
  // time-out", "peer key does not match ..." and the like.
  std::string text;
  // Closed here because the peer a program watched sent nothing this long (Connection::Watch);
  // zero for every other end.
  std::chrono::milliseconds silence{0};
};

namespace detail {
struct Core;
struct ConnState;
struct StreamState;
struct ConnHandle;
struct StreamOwner;
}  // namespace detail

// One direction or both of a QUIC stream. Copies share the stream; a stream keeps its connection
// open while any copy of it lives. read and write may run on two threads at once. When the last
// copy goes, an unfinished sending half is finished and an unfinished receiving half stopped.
class Stream {
 public:
  Stream() = default;
  bool valid() const { return owner_ != nullptr; }
  std::int64_t id() const;

  // Blocks until bytes arrive (at most `max`, at least one), the peer has finished (an empty text), or the
  // stream or connection fails ("closed stream", "connection lost"). With a limit, "read timed
  // out" when it runs out first.
  std::expected<std::string, std::string> read(std::size_t max);
  std::expected<std::string, std::string> read(std::size_t max, std::chrono::milliseconds limit);
  // Queues all of `bytes`; blocks while much written data is still unacknowledged.
  std::expected<void, std::string> write(std::string_view bytes);
  // Ends the sending half once everything written has gone out.
  std::expected<void, std::string> finish();
  // Abandons the sending half (the peer's reads fail with "closed stream").
  void reset(std::uint64_t code);
  // Asks the peer to stop sending; this side reads no more.
  void stop(std::uint64_t code);
  // The same, waiting at most `limit` for room in the send buffer ("write timed out" after it; 0
  // never waits): a peer that stops reading cannot hold the writer.
  std::expected<void, std::string> write(std::string_view bytes, std::chrono::milliseconds limit);
  // Waits until the peer has acknowledged everything written and the finish, or the stream or
  // connection has ended; false when `limit` ran out first.
  bool wait_taken(std::chrono::milliseconds limit);
  // The peer has shown it may use this endpoint (a host checked its reservation): its connection
  // is no longer closed for want of proof (ServeLimits::proof_wait), leaves the pool of unproven
  // ones and may open as many streams as ServeLimits::bidi_streams allows.
  void mark_proven();
  // Runs `hook` once QUIC is done with the stream (both halves ended, or the connection), before
  // the peer is allowed a new stream in its place; at once when that has happened already. A
  // program frees what it holds for the stream here, so a peer that opens its next stream as soon
  // as it may finds it free. The hook runs on the endpoint's I/O thread with the endpoint locked:
  // it must be quick and must not call the endpoint. One hook per stream; a later one replaces it.
  void on_closed(std::function<void()> hook);
  // From now on the peer may send up to `bytes` on this stream beyond what has been read (never
  // less than the window the stream started with, ServeLimits::stream_window for a stream a peer
  // opened here): a reader that has made room for a large message widens it while the message
  // comes, and narrows it again after.
  void set_window(std::uint64_t bytes);

 private:
  friend class Connection;
  friend class Endpoint;
  friend struct detail::Core;
  std::shared_ptr<detail::StreamOwner> owner_;
};

// A connection to one peer node. Copies share it; when the last copy (and the last of its
// streams) is dropped, the connection is closed with code 0.
class Connection {
 public:
  Connection() = default;
  bool valid() const { return handle_ != nullptr; }
  // Copies of one connection are equal.
  bool operator==(const Connection& other) const { return handle_ == other.handle_; }
  const NodeKey& peer() const;
  std::string peer_id() const;
  std::string remote_address() const;

  // Block while the peer allows no more streams; fail with "connection lost". With a limit, fail
  // with "no stream within the time" when the peer allowed none before it ran out.
  std::expected<Stream, std::string> open_bi();
  std::expected<Stream, std::string> open_bi(std::chrono::milliseconds limit);
  std::expected<Stream, std::string> open_uni();
  // The next stream the peer opened; "connection lost" once the connection has ended.
  std::expected<Stream, std::string> accept_bi();
  std::expected<Stream, std::string> accept_uni();

  void close(std::uint64_t code, std::string_view reason);
  bool closed() const;
  // A stream of it was marked proven (Stream::mark_proven).
  bool proven() const;
  std::optional<CloseInfo> close_info() const;
  // Blocks until the connection has ended.
  CloseInfo wait_closed();

  // While a watch lives the program waits on the peer (a buyer on its host's answer): the peer is
  // probed after Timeouts::probe of quiet, and once it has sent nothing at all for
  // Timeouts::silence (counted from the watch's start at the earliest) the connection is closed
  // with silent_code, so every read and write on it fails with "connection lost" within seconds
  // of the peer's last packet. A live peer answers the probes whatever its program is doing.
  // Watches of one connection may overlap; the probing ends with the last.
  class Watch {
   public:
    Watch() = default;
    ~Watch();
    Watch(Watch&& other) noexcept : handle_(std::move(other.handle_)) {}
    Watch& operator=(Watch&&) = delete;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class Connection;
    std::shared_ptr<detail::ConnHandle> handle_;
  };
  Watch watch_peer();

 private:
  friend class Endpoint;
  friend struct detail::Core;
  std::expected<Stream, std::string> open_stream(bool bidi, std::chrono::milliseconds limit);
  std::expected<Stream, std::string> accept_stream(bool bidi);
  std::shared_ptr<detail::ConnHandle> handle_;
};

// What this endpoint allows the nodes that connect to it (it is the server of those connections).
struct ServeLimits {
  std::uint64_t bidi_streams = 128;  // streams of one connection open at once
  std::uint64_t uni_streams = 128;
  std::size_t connections = 1024;  // connections of all peers at once, handshakes included
  std::size_t per_peer = 0;        // established connections of one node at once; 0: no bound
  // With `first_max` set, an incoming bidirectional stream reaches the program only once its first
  // message (a 4-byte big-endian length and that many bytes) is in whole: at most `first_max`
  // bytes long and within `first_wait` of the stream's opening, else the endpoint resets it
  // (refused_stream_code). Until then it costs no thread; the bytes all such streams hold
  // together are bounded by `waiting_bytes` (beyond it the stream that grew is reset).
  std::uint32_t first_max = 0;
  std::chrono::milliseconds first_wait{5'000};
  std::size_t waiting_bytes = 4u << 20;
  // A connection none of whose streams was marked proven (Stream::mark_proven) this long after
  // its handshake is closed (busy_code); 0 never.
  std::chrono::milliseconds proof_wait{0};
  // Connections not proven yet, handshakes included, have a pool of their own: at most
  // `unproven` at once and `unproven_per_address` from one source network (0: no pool). A new one
  // from a network at its bound takes the place of one of that network past its grace that showed
  // nothing; within the grace (or while the program checks a first message) the bound gives way to
  // the pool, and a new one beyond the pool takes the place of one of the network that holds the
  // most. So a flood never keeps a newcomer out, a buyer sharing the flood's network outlasts as
  // many newcomers as the pool holds, one whose first flight carried a ticket signed by the key it
  // names (EndpointOptions::check_ticket) outlasts any number from that flight on, handshake
  // included, and proven connections are neither counted nor turned away for it.
  std::size_t unproven = 0;
  std::size_t unproven_per_address = 0;
  // Addresses are counted by network (/24 for IPv4, /64 for IPv6), so one machine's many
  // addresses hold one share. Of those that may go, one older than this grace that never showed a
  // first message goes first, one whose first message the program is checking last.
  std::chrono::milliseconds unproven_grace{0};
  // Streams an unproven connection may have open at once; raised to bidi_streams when it is
  // proven. 0: bidi_streams from the start.
  std::uint64_t unproven_streams = 0;
  // What a peer may send on one stream it opened, and on its connection, beyond what the program
  // has read (a stream's window may be widened, Stream::set_window). Fixed: QUIC's auto-tuning of these
  // windows stays off on connections this endpoint serves.
  std::uint64_t stream_window = 1u << 20;
  std::uint64_t connection_window = 4u << 20;
};

// What the nodes this endpoint dials may open towards it.
struct DialLimits {
  std::uint64_t bidi_streams = 128;
  std::uint64_t uni_streams = 128;
};

// The largest ticket a first flight carries (before signing and sealing), and how many unproven
// connections one node's valid tickets keep at once (a redial beside one that is still closing;
// its newest dial takes the place of its oldest).
inline constexpr std::size_t kMaxTicket = 4096;
inline constexpr std::size_t kTicketUses = 2;

struct EndpointOptions {
  shared::Seed seed{};
  // "0.0.0.0:0" takes any free port on every IPv4 interface; "[::]:0" is dual-stack.
  std::string bind = "0.0.0.0:0";
  Timeouts timeouts;
  // Asked during an incoming handshake with the client's proven key; false refuses the
  // connection (the handshake fails on both sides). Unset: every node may connect. It runs on the
  // endpoint's I/O thread with the endpoint locked, so it must be quick and must not call the
  // endpoint or its connections.
  std::function<bool(const NodeKey&)> accept_peer;
  // Asked as soon as the first flight of a connection whose client carried a ticket sealed to this
  // node (Endpoint::connect) is in, before any handshake waiting ahead of it: the node the ticket
  // vouches for when it is valid here, else none. The client signs the ticket for that one
  // connection inside the box; when the node named signed it, the handshake is served ahead of
  // every unproven one and the connection keeps its place in the pool of unproven connections
  // through any flood from its first flight on (at most kTicketUses per node at once), as long as
  // its handshake then proves the same key. A copy of the ticket sent by another key holds no
  // place, nor does a copy of a whole first flight sent again after it held one: those wait their
  // turn with the rest. First flights are checked for a bounded time each round of the
  // endpoint's thread, in turn by network, so a flood of tickets costs bounded work. A hello too large for the first
  // packet (a ticket of more than some 800 bytes) is judged when its handshake's turn comes. Runs
  // like accept_peer: quick, endpoint locked.
  std::function<std::optional<NodeKey>(std::string_view ticket)> check_ticket;
  ServeLimits serve;
  DialLimits dial;
};

// What Endpoint::next_incoming hands out: a new connection (no stream), or a stream a connection
// the program holds opened, with that connection.
struct Incoming {
  Connection connection;
  Stream stream;
};

class Endpoint {
 public:
  static std::expected<std::shared_ptr<Endpoint>, std::string> bind(EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const NodeKey& node_key() const;
  std::string node_id() const;
  SocketAddress local_address() const;
  // The addresses other machines reach this endpoint at (for the announce).
  std::vector<std::string> direct_addresses() const;

  // Dials `peer`: its direct addresses all at once for up to Timeouts::direct, then the addresses
  // through a relay (tunnel addresses) one after the other; each attempt bounded by the handshake
  // time-out and all of them by `limit`. Fails with "connect: timeout" when no attempt answered,
  // else "connect: " and the last attempt's failure (a wrong key, a refusal).
  // A `ticket` (at most kMaxTicket bytes) goes in the first flight, before the handshake, for the
  // peer's check_ticket: signed with this node's key for each attempt and sealed to `peer`, so only
  // that node reads it.
  std::expected<Connection, std::string> connect(const NodeKey& peer, const std::vector<SocketAddress>& candidates,
                                                 std::chrono::milliseconds limit, std::string_view ticket = {});
  // The next incoming connection whose handshake has finished; none once the endpoint is closed
  // (or, with a limit, when it ran out).
  std::optional<Connection> accept();
  std::optional<Connection> accept(std::chrono::milliseconds limit);
  // For a program that serves every connection from one thread: the next new connection (as
  // accept gives it), or else the next bidirectional stream opened on a connection it took this
  // way or with accept, in the order they became ready (with the first-message bound, once that
  // message is in). None once the endpoint is closed or `limit` ran out. A stream taken here is no
  // longer offered by its connection's accept_bi.
  std::optional<Incoming> next_incoming(std::chrono::milliseconds limit);
  // The same, handed to `handler` on the endpoint's I/O thread as they come (outside its lock),
  // so no thread of the program's waits for them; it must be quick (register, or post to a
  // pool). Unset again with an empty handler; a call already under way may still finish.
  using IncomingHandler = std::function<void(Incoming)>;
  void set_incoming_handler(IncomingHandler handler);

  // Closes every connection (code 0) and the socket; waiting calls return. Idempotent.
  void close();
  bool closed() const;

  // Datagrams on the endpoint's socket that are no QUIC packet: their first byte is 0, which QUIC
  // version 1 never sends (its fixed bit is always set). The node uses them to learn the address a
  // NAT gives it and to open a NAT for a peer (hole punching). The handler runs on the endpoint's
  // I/O thread, outside its lock; it must be quick.
  using RawHandler = std::function<void(const SocketAddress& from, std::string_view datagram)>;
  void set_raw_handler(RawHandler handler);
  // Sends one such datagram (its first byte must be 0) from the endpoint's socket.
  void send_raw(const SocketAddress& to, std::string_view datagram);

  // Packets for peers reached through a relay instead of the socket: `send` gets each one (called
  // with the endpoint locked: it must only queue), and the relay link hands in what arrives. A
  // tunnelled peer appears under an address of its own (tunnel_address), which connect dials and
  // a connection reports as its remote address.
  using TunnelSend = std::function<void(const NodeKey& peer, std::string datagram)>;
  void set_tunnel(TunnelSend send);
  void tunnel_received(const NodeKey& from, std::string_view datagram);
  SocketAddress tunnel_address(const NodeKey& peer);
  static bool is_tunnel_address(const SocketAddress& address);

  // The address a NAT in front of this endpoint gives it, as a relay saw it: announced among the
  // direct addresses.
  void set_public_address(std::optional<SocketAddress> address);

 private:
  Endpoint() = default;
  std::shared_ptr<detail::Core> core_;
};

// The dial order for a host: its direct addresses as listed, then the relay's address; entries
// that are no IP socket address are skipped.
std::vector<SocketAddress> dial_candidates(const std::vector<std::string>& addrs, std::string_view relay);

}  // namespace velk::mesh::quic
