// The blocking calls of connections, streams and the endpoint: each takes the endpoint's lock,
// does its part and waits on the endpoint's condition until the I/O thread has moved things on.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "mesh/quic/core.hpp"

namespace velk::mesh::quic {

using detail::ConnHandle;
using detail::ConnState;
using detail::Core;
using detail::Phase;
using detail::StreamOwner;
using detail::StreamState;

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> lost() { return std::unexpected(std::string(connection_lost_text)); }
std::unexpected<std::string> closed_stream() { return std::unexpected(std::string(closed_stream_text)); }

// Most calls into ngtcp2 below are guarded by this, because the connection pointer may be null.
// The answer holds only while the endpoint's lock is held, so it is asked again after each wait.
bool alive(const ConnState& c) { return c.phase != Phase::closed && c.conn != nullptr; }

}  // namespace

namespace detail {

// Runs when the last share goes. Streams hold one through StreamOwner::conn and watches through
// handle_, so dropping the Connection object alone does not close a connection that still has
// either. It takes the endpoint's lock, which is not recursive, so a last share must not be let go
// by a thread already holding it.
ConnHandle::~ConnHandle() {
  auto lock = core->caller_lock();
  core->close_connection(*state, 0, "");
  core->wake();
}

// Winds down both halves without cutting off what was written. The lock is a local, so it is
// released at the end of the body, before the member `conn` goes. That order matters: if `conn` is
// the last share, ~ConnHandle takes the same lock.
StreamOwner::~StreamOwner() {
  Core& core = *conn->core;
  auto lock = core.caller_lock();
  ConnState& c = *conn->state;
  StreamState& s = *state;
  if (!alive(c) || s.closed) return;
  // The peer is asked to stop only while it may still be sending; after a FIN, a reset or an
  // earlier stop there is nothing left to stop.
  if (!s.fin_received && !s.reset_received && !s.read_stopped) {
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
    s.read_stopped = true;
  }
  // Bytes nobody will read still occupy the connection's window, which all its streams share. With
  // 1000 received and 300 read, 700 are credited; the sum must be taken before the buffer is
  // cleared.
  c.unread_credit += s.received.size() - s.read_pos;
  s.received.clear();
  s.read_pos = 0;
  // A FIN rather than a reset: has_pending() stays true until the chunks and the FIN are out, so
  // data already accepted by write() is still sent.
  if (!s.write_closed) s.fin_requested = true;
  core.wake();
}

}  // namespace detail

// ---- Stream ----

std::int64_t Stream::id() const { return owner_ ? owner_->state->id : -1; }

std::expected<std::string, std::string> Stream::read(std::size_t max) {
  return read(max, std::chrono::milliseconds::max());
}

// Returns as soon as there is something to report, not when `max` bytes are in. An empty string
// means the peer finished the stream; time-outs, resets and a lost connection come back as errors.
std::expected<std::string, std::string> Stream::read(std::size_t max, std::chrono::milliseconds limit) {
  if (!owner_) return closed_stream();
  Core& core = *owner_->conn->core;
  ConnState& c = *owner_->conn->state;
  StreamState& s = *owner_->state;
  auto lock = core.caller_lock();
  auto ready = [&] {
    return s.reset_received || s.read_stopped || s.read_pos < s.received.size() || s.fin_received || !alive(c) ||
           s.closed;
  };
  // The largest duration stands for no limit and takes the untimed wait, since adding it to the
  // current time in wait_for would overflow.
  if (limit == std::chrono::milliseconds::max()) {
    core.changed.wait(lock, ready);
  } else if (!core.changed.wait_for(lock, limit, ready)) {
    return std::unexpected(std::string(read_timeout_text));
  }
  // Checked before the buffer, so a reset or a stop discards bytes that were not read yet. A FIN
  // or a lost connection is checked after it, so there the remaining bytes are delivered first.
  if (s.reset_received || s.read_stopped) return closed_stream();
  if (s.read_pos < s.received.size()) {
    // A `max` of 0 is read as 1. Otherwise the result could be empty and be mistaken for the end
    // of the stream.
    std::size_t n = std::min(std::max<std::size_t>(max, 1), s.received.size() - s.read_pos);
    std::string out;
    if (s.read_pos == 0 && n == s.received.size()) {
      out = std::move(s.received);  // all of it: handed over without a copy
      // A moved-from string has unspecified contents. Assigning an empty one makes the size 0,
      // which the check on read_pos below and the next read rely on.
      s.received = std::string();
    } else {
      out = s.received.substr(s.read_pos, n);
      s.read_pos += n;
    }
    if (s.read_pos == s.received.size()) {
      s.received.clear();
      s.read_pos = 0;
    }
    // What the program has taken opens the peer's window again, up to the stream's window.
    s.consumed += n;
    if (alive(c)) {
      // Example: with window and granted both 65536, reading the first 1000 bytes gives 66536, so
      // the peer is granted 1000 more. After set_window has lowered the window the sum can be
      // below `granted`; the unsigned subtraction would then wrap, so nothing is sent until
      // reading catches up.
      if (s.consumed + s.window > s.granted) {
        ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, s.consumed + s.window - s.granted);
        s.granted = s.consumed + s.window;
      }
      // The connection's window is counted apart from the stream's and gets back exactly what was
      // read, whatever the stream's own window does.
      ngtcp2_conn_extend_max_offset(c.conn, n);
      core.wake();
    }
    return out;
  }
  if (s.fin_received) return std::string();
  if (!alive(c)) return lost();
  return closed_stream();
}

std::expected<void, std::string> Stream::write(std::string_view bytes) {
  return write(bytes, std::chrono::milliseconds::max());
}

// Waits for room, then takes the whole of `bytes` whatever its size. With 1048575 bytes
// unacknowledged, one below the cap, a 4 MiB write is still accepted at once. Success means
// queued, not delivered; wait_taken tells about acknowledgement.
std::expected<void, std::string> Stream::write(std::string_view bytes, std::chrono::milliseconds limit) {
  if (!owner_) return closed_stream();
  Core& core = *owner_->conn->core;
  ConnState& c = *owner_->conn->state;
  StreamState& s = *owner_->state;
  auto lock = core.caller_lock();
  auto room = [&] {
    return !alive(c) || s.write_closed || s.closed || s.fin_requested || s.written - s.acked < detail::send_buffer_cap;
  };
  if (limit == std::chrono::milliseconds::max()) {
    core.changed.wait(lock, room);
  } else if (!core.changed.wait_for(lock, limit, room)) {
    return std::unexpected(std::string(write_timeout_text));
  }
  if (!alive(c)) return lost();
  if (s.write_closed || s.closed || s.fin_requested) return closed_stream();
  // Comes after the wait and the state checks, so an empty write still reports a lost connection
  // or a closed stream, but leaves no empty chunk in the queue.
  if (bytes.empty()) return {};
  // The bytes are copied, so the caller's buffer is free on return. Adding at the end of a deque
  // leaves the existing strings in place, which keeps ngtcp2's pointers into them valid.
  s.chunks.emplace_back(bytes);
  s.written += bytes.size();
  // Out at once from this thread (no hand-over to the I/O thread on the way of a message); the
  // I/O thread is woken to take up the timers the write has set.
  core.write_connection(c);
  core.wake();
  return {};
}

// Only marks the end: chunks still queued go out before the FIN. From here on write() answers that
// the stream is closed, including to a writer that was waiting for room.
std::expected<void, std::string> Stream::finish() {
  if (!owner_) return closed_stream();
  Core& core = *owner_->conn->core;
  StreamState& s = *owner_->state;
  auto lock = core.caller_lock();
  if (!alive(*owner_->conn->state)) return lost();
  if (s.write_closed || s.closed) return closed_stream();
  s.fin_requested = true;
  core.write_connection(*owner_->conn->state);
  core.wake();
  return {};
}

void Stream::reset(std::uint64_t code) {
  if (!owner_) return;
  Core& core = *owner_->conn->core;
  StreamState& s = *owner_->state;
  auto lock = core.caller_lock();
  ConnState& c = *owner_->conn->state;
  if (alive(c) && !s.closed && !s.write_closed) {
    ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
    core.wake();
  }
  // Set even when the connection is gone. It makes has_pending() false, so queued chunks are no
  // longer sent, and it ends the waits in write() and wait_taken(), hence the notify.
  s.write_closed = true;
  core.changed.notify_all();
}

void Stream::stop(std::uint64_t code) {
  if (!owner_) return;
  Core& core = *owner_->conn->core;
  StreamState& s = *owner_->state;
  auto lock = core.caller_lock();
  ConnState& c = *owner_->conn->state;
  if (alive(c) && !s.closed && !s.read_stopped) {
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
    core.wake();
  }
  // Ends a read() waiting in another thread with the closed-stream error. Calling stop twice is
  // harmless to the credit: the buffer is empty the second time, so 0 is added.
  s.read_stopped = true;
  c.unread_credit += s.received.size() - s.read_pos;
  s.received.clear();
  s.read_pos = 0;
  core.changed.notify_all();
}

// Keeps one hook per stream; a later call replaces an earlier one. If the stream or connection has
// already ended, the hook runs here in the caller's thread.
void Stream::on_closed(std::function<void()> hook) {
  if (!owner_ || !hook) return;
  {
    Core& core = *owner_->conn->core;
    auto lock = core.caller_lock();
    if (!owner_->state->closed && alive(*owner_->conn->state)) {
      owner_->state->on_closed = std::move(hook);
      return;
    }
  }
  // Outside the block above, so the lock is free and the hook may call back into the endpoint. A
  // stored hook runs with the lock held instead and must not take it.
  hook();
}

void Stream::mark_proven() {
  if (!owner_) return;
  Core& core = *owner_->conn->core;
  auto lock = core.caller_lock();
  ConnState& c = *owner_->conn->state;
  // The extension below adds to the peer's limit rather than setting it, so a second pass would
  // grant the same streams again.
  if (c.proven) return;
  c.proven = true;
  // The streams it was held to until now grow to its full share.
  const auto& serve = core.serve;
  if (c.server && alive(c) && serve.unproven_streams > 0 && serve.bidi_streams > serve.unproven_streams) {
    // Example: with bidi_streams 100 and unproven_streams 4, the peer may open 96 more. The check
    // above keeps the difference from wrapping below zero.
    ngtcp2_conn_extend_max_streams_bidi(c.conn, serve.bidi_streams - serve.unproven_streams);
    core.wake();
  }
}

void Stream::set_window(std::uint64_t bytes) {
  if (!owner_) return;
  Core& core = *owner_->conn->core;
  auto lock = core.caller_lock();
  ConnState& c = *owner_->conn->state;
  StreamState& s = *owner_->state;
  // Raising the window grants the difference at once. Lowering it takes back nothing already
  // granted: it only holds back new credit until `consumed + window` passes `granted` again.
  s.window = std::max(bytes, s.base_window);
  if (!alive(c) || s.closed || s.read_stopped || s.fin_received || s.reset_received) return;
  if (s.consumed + s.window > s.granted) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, s.consumed + s.window - s.granted);
    s.granted = s.consumed + s.window;
    core.wake();
  }
}

// False means the time ran out. True also covers a reset stream or an ended connection, so it says
// there is nothing more to wait for, not that the peer has everything.
bool Stream::wait_taken(std::chrono::milliseconds limit) {
  if (!owner_) return true;
  Core& core = *owner_->conn->core;
  ConnState& c = *owner_->conn->state;
  StreamState& s = *owner_->state;
  auto lock = core.caller_lock();
  return core.changed.wait_for(lock, limit, [&] {
    return !alive(c) || s.closed || s.write_closed || (s.fin_sent && s.acked >= s.written);
  });
}

// ---- Connection ----

const NodeKey& Connection::peer() const { return handle_->state->peer; }
std::string Connection::peer_id() const { return node_key_hex(handle_->state->peer); }
std::string Connection::remote_address() const { return format_socket_address(handle_->state->remote); }

// Tries to open a stream and, while the peer's stream limit is reached, tries again after each
// change on the endpoint. The deadline is fixed before the lock is taken, so time spent waiting
// for the lock counts too. A limit of 0 makes one attempt.
std::expected<Stream, std::string> Connection::open_stream(bool bidi, std::chrono::milliseconds limit) {
  Core& core = *handle_->core;
  ConnState& c = *handle_->state;
  const auto deadline =
      limit == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + limit;
  auto lock = core.caller_lock();
  for (;;) {
    if (!alive(c)) return lost();
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>();
      s->id = id;
      s->start_window(core.initial_window(c, true, bidi));
      // Our own one-way stream brings nothing in.
      if (!bidi) s->fin_received = true;
      // Entered in the map while the lock is still held, so the I/O thread finds the stream as
      // soon as it can run.
      c.streams[id] = s;
      // From here no shared state is touched. The destructors of StreamOwner and ConnHandle take
      // this lock themselves, so it is released before an owner exists.
      lock.unlock();
      Stream out;
      out.owner_ = std::make_shared<StreamOwner>(handle_, s);
      return out;
    }
    // Only the peer's stream limit is worth waiting for; other errors would come back on each
    // attempt.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected(std::string("QUIC: ") + ngtcp2_strerror(rv));
    if (deadline == Clock::time_point::max()) {
      // No condition is given to the wait: any wake-up, even a spurious one, just leads to another
      // attempt at the top.
      core.changed.wait(lock);
    } else if (core.changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      if (!alive(c)) return lost();
      return std::unexpected(std::string(no_stream_text));
    }
  }
}

std::expected<Stream, std::string> Connection::accept_stream(bool bidi) {
  Core& core = *handle_->core;
  ConnState& c = *handle_->state;
  auto& incoming = bidi ? c.incoming_bi : c.incoming_uni;
  auto lock = core.caller_lock();
  core.changed.wait(lock, [&] { return !incoming.empty() || !alive(c); });
  // Streams that arrived before the connection ended are still handed out; the loss is reported
  // once the queue is empty.
  if (incoming.empty()) return lost();
  auto s = incoming.front();
  incoming.pop_front();
  // The same stream may also stand in the endpoint's ready queue; take_incoming skips it there
  // because of this mark.
  s->taken = true;
  lock.unlock();
  Stream out;
  out.owner_ = std::make_shared<StreamOwner>(handle_, s);
  return out;
}

std::expected<Stream, std::string> Connection::open_bi() { return open_stream(true, std::chrono::milliseconds::max()); }
std::expected<Stream, std::string> Connection::open_bi(std::chrono::milliseconds limit) {
  return open_stream(true, limit);
}
std::expected<Stream, std::string> Connection::open_uni() {
  return open_stream(false, std::chrono::milliseconds::max());
}
std::expected<Stream, std::string> Connection::accept_bi() { return accept_stream(true); }
std::expected<Stream, std::string> Connection::accept_uni() { return accept_stream(false); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  Core& core = *handle_->core;
  auto lock = core.caller_lock();
  core.close_connection(*handle_->state, code, reason);
  core.wake();
}

bool Connection::closed() const {
  auto lock = handle_->core->caller_lock();
  return handle_->state->phase == Phase::closed;
}

bool Connection::proven() const {
  auto lock = handle_->core->caller_lock();
  return handle_->state->proven;
}

std::optional<CloseInfo> Connection::close_info() const {
  auto lock = handle_->core->caller_lock();
  if (handle_->state->phase != Phase::closed) return std::nullopt;
  return handle_->state->close;
}

namespace {

// The keep-alive of a connection as its watches want it: the probe period while one lives.
void apply_keep_alive(Core& core, ConnState& c) {
  if (!alive(c)) return;
  const auto period = c.watchers > 0 ? core.timeouts.probe : core.timeouts.keep_alive;
  // ngtcp2 counts in nanoseconds: a period of 5000 milliseconds becomes 5000000000. The caller
  // holds the lock.
  ngtcp2_conn_set_keep_alive_timeout(c.conn, static_cast<ngtcp2_duration>(period.count()) * NGTCP2_MILLISECONDS);
  core.wake();
}

}  // namespace

Connection::Watch Connection::watch_peer() {
  Watch watch;
  if (!handle_) return watch;
  Core& core = *handle_->core;
  ConnState& c = *handle_->state;
  auto lock = core.caller_lock();
  // Watches are counted, so only the first one switches to the probe period and starts the silence
  // clock. Later ones join without restarting it.
  if (c.watchers++ == 0) {
    c.watched_since = Clock::now();
    apply_keep_alive(core, c);
  }
  watch.handle_ = handle_;
  return watch;
}

Connection::Watch::~Watch() {
  if (!handle_) return;
  Core& core = *handle_->core;
  ConnState& c = *handle_->state;
  auto lock = core.caller_lock();
  // The last watch restores the ordinary keep-alive. The lock is released before handle_ goes,
  // which may be the connection's last share and then locks again.
  if (--c.watchers == 0) apply_keep_alive(core, c);
}

// Waits without a limit and returns a copy made under the lock. On a connection already closed it
// returns at once.
CloseInfo Connection::wait_closed() {
  Core& core = *handle_->core;
  auto lock = core.caller_lock();
  core.changed.wait(lock, [&] { return handle_->state->phase == Phase::closed; });
  return handle_->state->close;
}

// ---- Endpoint ----

Endpoint::~Endpoint() { close(); }

const NodeKey& Endpoint::node_key() const { return core_->identity->key(); }
std::string Endpoint::node_id() const { return node_key_hex(node_key()); }
SocketAddress Endpoint::local_address() const { return core_->local; }
std::vector<std::string> Endpoint::direct_addresses() const {
  auto out = reachable_addresses(core_->local);
  auto lock = core_->caller_lock();
  if (core_->public_address) {
    auto text = format_socket_address(*core_->public_address);
    // The public address goes first in the list, unless it is already among the local ones, where
    // it keeps its place.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.insert(out.begin(), text);
  }
  return out;
}

bool Endpoint::closed() const {
  auto lock = core_->caller_lock();
  return core_->closing;
}

void Endpoint::close() {
  {
    auto lock = core_->caller_lock();
    if (core_->closing) return;
    // Closing may change `conns`, so the loop goes over a copy, whose shared pointers also keep
    // each connection alive meanwhile.
    auto snapshot = core_->conns;
    for (auto& c : snapshot) core_->close_connection(*c, 0, "");
    core_->accept_queue.clear();
    core_->closing = true;
    core_->wake();
    core_->changed.notify_all();
  }
  // Joined after the lock is released: the I/O thread needs that lock to finish its round, so
  // joining under it would deadlock. A second close() returns earlier, at the `closing` check, and
  // does not wait for the thread.
  if (core_->io.joinable()) core_->io.join();
}

void Endpoint::set_raw_handler(RawHandler handler) {
  auto lock = core_->caller_lock();
  core_->raw_handler = std::move(handler);
}

void Endpoint::send_raw(const SocketAddress& to, std::string_view datagram) {
  // QUIC packets have the 0x40 bit set in their first byte, so a leading zero byte tells raw
  // datagrams from them on the shared socket. Anything else is dropped silently.
  if (datagram.empty() || datagram[0] != 0) return;
  SocketAddress remote = to;
  // An IPv6 socket needs IPv6 addresses, so an IPv4 destination is converted first.
  if (core_->local.family() == AF_INET6) remote = to_ipv6(to);
  ::sendto(core_->fd, datagram.data(), datagram.size(), MSG_DONTWAIT, remote.get(), remote.length);
}

void Endpoint::set_tunnel(TunnelSend send) {
  auto lock = core_->caller_lock();
  core_->tunnel_send = std::move(send);
}

namespace {
// fd00::/8 (unique local), "Velk" and a number per relayed peer: never an address on the wire.
constexpr std::uint8_t kTunnelPrefix[12] = {0xfd, 0x56, 0x65, 0x6c, 0x6b, 0x74, 0x75, 0x6e, 0, 0, 0, 0};
}  // namespace

bool Endpoint::is_tunnel_address(const SocketAddress& address) {
  if (address.family() != AF_INET6) return false;
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  // Compares the first 12 bytes only; the last 4 hold the peer's number and differ from one tunnel
  // address to the next.
  return std::memcmp(&a->sin6_addr, kTunnelPrefix, sizeof kTunnelPrefix) == 0;
}

// Gives a peer the same made-up address each time, creating it on first use. It takes the lock
// itself, so callers must not hold it.
SocketAddress Endpoint::tunnel_address(const NodeKey& peer) {
  auto lock = core_->caller_lock();
  if (auto found = core_->tunnel_addresses.find(peer); found != core_->tunnel_addresses.end()) return found->second;
  SocketAddress out;
  auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(1);
  std::memcpy(&a->sin6_addr, kTunnelPrefix, sizeof kTunnelPrefix);
  // The number comes from the size of the map, so it stays unique only as long as entries are not
  // removed. It is stored high byte first: number 258 ends the address in 0, 0, 1, 2.
  const auto number = static_cast<std::uint32_t>(core_->tunnel_addresses.size() + 1);
  for (int i = 0; i < 4; ++i) a->sin6_addr.s6_addr[12 + i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
  out.length = sizeof(sockaddr_in6);
  core_->tunnel_addresses.emplace(peer, out);
  // The key is the raw bytes of the socket address, port and all, so a lookup must use the same
  // bytes and length.
  core_->tunnel_peers.emplace(std::string(reinterpret_cast<const char*>(&out.storage), out.length), peer);
  return out;
}

// The address is made before the lock is taken, because tunnel_address locks too. That way the
// peer has its address before the I/O thread meets its datagram.
void Endpoint::tunnel_received(const NodeKey& from, std::string_view datagram) {
  (void)tunnel_address(from);
  auto lock = core_->caller_lock();
  // Beyond this the relay's packets are dropped like lost datagrams (QUIC sends them again).
  if (core_->tunnel_inbox.size() >= 1024) return;
  core_->tunnel_inbox.emplace_back(from, std::string(datagram));
  core_->wake();
}

void Endpoint::set_public_address(std::optional<SocketAddress> address) {
  auto lock = core_->caller_lock();
  core_->public_address = std::move(address);
}

std::optional<Connection> Endpoint::accept() { return accept(std::chrono::milliseconds::max()); }

std::optional<Connection> Endpoint::accept(std::chrono::milliseconds limit) {
  auto lock = core_->caller_lock();
  auto deadline = limit == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + limit;
  for (;;) {
    auto ready = [&] { return core_->closing || !core_->accept_queue.empty(); };
    if (deadline == Clock::time_point::max()) {
      core_->changed.wait(lock, ready);
    } else if (!core_->changed.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    // Closing wins over connections still in the queue. Skipping a dead one below goes round again
    // with the same deadline, so it does not lengthen the wait.
    if (core_->closing) return std::nullopt;
    auto c = core_->accept_queue.front();
    core_->accept_queue.pop_front();
    // One that died waiting in the queue is of no use to anybody.
    if (c->phase != Phase::established) continue;
    Connection out;
    out.handle_ = std::shared_ptr<ConnHandle>(new ConnHandle{core_, c});
    // Kept as a weak pointer so that take_incoming can give streams a share of this same handle. A
    // second, separate ConnHandle would close the connection when either group of shares ran out.
    c->handle = out.handle_;
    return out;
  }
}

namespace detail {

// Called with the lock held and does not wait: it returns nothing when both queues hold no usable
// entry.
std::optional<Incoming> Core::take_incoming(const std::shared_ptr<Core>& self) {
  // New connections first, so a stream's connection is the program's before the stream is.
  while (!accept_queue.empty()) {
    auto c = accept_queue.front();
    accept_queue.pop_front();
    if (c->phase != Phase::established) continue;
    Incoming out;
    out.connection.handle_ = std::shared_ptr<ConnHandle>(new ConnHandle{self, c});
    c->handle = out.connection.handle_;
    // From now on its streams come through here, those already waiting first.
    c->loop_served = true;
    // The streams stay in incoming_bi as well until they are handed out below, where they are
    // erased from it.
    for (auto& s : c->incoming_bi) ready.emplace_back(c, s);
    return out;
  }
  while (!ready.empty()) {
    auto c = ready.front().first.lock();
    auto s = ready.front().second.lock();
    ready.pop_front();
    // Entries are weak and may be stale: the stream may have been taken through accept_bi, or have
    // ended while it waited. Such entries are just dropped.
    if (!c || !s || s->taken || s->closed || !alive(*c)) continue;
    auto handle = c->handle.lock();
    if (!handle) continue;  // the program let the connection go: it is closing
    s->taken = true;
    std::erase(c->incoming_bi, s);
    Incoming out;
    out.connection.handle_ = handle;
    out.stream.owner_ = std::make_shared<StreamOwner>(handle, s);
    return out;
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<Incoming> Endpoint::next_incoming(std::chrono::milliseconds limit) {
  auto lock = core_->caller_lock();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (core_->closing) return std::nullopt;
    if (auto in = core_->take_incoming(core_)) return in;
    if (core_->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      // One last look happens at the top; a wake-up with nothing for us waits on.
      if (core_->accept_queue.empty() && core_->ready.empty()) return std::nullopt;
    }
  }
}

void Endpoint::set_incoming_handler(IncomingHandler handler) {
  auto lock = core_->caller_lock();
  core_->incoming_handler = std::move(handler);
  core_->wake();  // what waits already goes to it
}

// Keeps the order given and puts the relay last, so direct addresses come first. Texts that do not
// parse are skipped, and the result may be empty. Only the relay is checked for being a duplicate.
std::vector<SocketAddress> dial_candidates(const std::vector<std::string>& addrs, std::string_view relay) {
  std::vector<SocketAddress> out;
  for (auto& text : addrs) {
    if (auto a = parse_socket_address(text)) out.push_back(*a);
  }
  if (auto a = parse_socket_address(relay)) {
    if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

}  // namespace velk::mesh::quic
