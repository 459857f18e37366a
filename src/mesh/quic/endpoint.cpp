// The endpoint's socket, its I/O thread, its connections' packets and timers, and binding it.
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "mesh/quic/core.hpp"
#include "util/service_thread.hpp"

namespace velk::mesh::quic {

namespace detail {

namespace {

// TLS 1.3 only, as QUIC requires, without the middlebox compatibility mode QUIC forbids.
constexpr const char* tls_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

constexpr std::size_t max_datagram = 1452;
// How long the I/O thread serves waiting handshakes before it reads its socket again.
constexpr auto kHandshakeSlice = std::chrono::microseconds(500);
// How long, and how many first flights at most, the I/O thread checks tickets each round (a check
// opens a box and verifies two signatures, some 0.1 ms): a turn of a hundred networks' tickets
// takes a few rounds, and whatever a flood of tickets sends, the connections already in wait no
// more than this for it.
constexpr auto kTicketCheckSlice = std::chrono::milliseconds(1);
constexpr int kMostTicketChecksPerRound = 64;
constexpr std::size_t kMostClosedIds = 4096;

std::string duration_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// Texts for closes QUIC itself made, from either side.
std::string transport_close_text(const ngtcp2_connection_close_error& e, bool by_peer) {
  std::string who = by_peer ? "the peer" : "this side";
  if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
    auto alert = static_cast<gnutls_alert_description_t>(e.error_code - 0x100);
    const char* name = gnutls_alert_get_strname(alert);
    return "handshake refused by " + who + " (TLS alert " + std::to_string(e.error_code - 0x100) +
           (name ? std::string(": ") + name : std::string()) + ")";
  }
  return "closed by " + who + " (QUIC error " + std::to_string(e.error_code) + ")";
}

}  // namespace

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ngtcp2_path path_of(ConnState& c) {
  ngtcp2_path p{};
  p.local.addr = c.core->local.get();
  p.local.addrlen = c.core->local.length;
  p.remote.addr = c.remote.get();
  p.remote.addrlen = c.remote.length;
  return p;
}

SocketAddress remote_of(const ngtcp2_path& path) {
  SocketAddress to;
  to.length = static_cast<socklen_t>(std::min<std::size_t>(path.remote.addrlen, sizeof to.storage));
  std::memcpy(&to.storage, path.remote.addr, to.length);
  return to;
}

ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

Core::~Core() {
  if (fd >= 0) ::close(fd);
  if (wake_fd >= 0) ::close(wake_fd);
  if (priority) gnutls_priority_deinit(priority);
}

void Core::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

void Core::send_packet(const SocketAddress& to, const std::uint8_t* data, std::size_t length) {
  if (Endpoint::is_tunnel_address(to)) {
    auto peer = tunnel_peers.find(std::string(reinterpret_cast<const char*>(&to.storage), to.length));
    if (peer != tunnel_peers.end() && tunnel_send)
      tunnel_send(peer->second, std::string(reinterpret_cast<const char*>(data), length));
    return;
  }
  // A lost datagram is QUIC's to repeat; a full socket buffer counts as one.
  ::sendto(fd, data, length, MSG_DONTWAIT, to.get(), to.length);
}

void Core::end_connection(ConnState& c, CloseInfo info) {
  if (c.phase == Phase::closed) return;
  c.phase = Phase::closed;
  c.close = std::move(info);
  for (auto& key : c.cids) by_cid.erase(key);
  c.cids.clear();
  for (auto& [id, s] : c.streams) {
    ungate(*s);
    s->close_now();
  }
  c.streams.clear();
  if (c.conn) {
    ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
  }
  if (c.tls) {
    gnutls_deinit(c.tls);
    c.tls = nullptr;
  }
  std::erase_if(conns, [&](const std::shared_ptr<ConnState>& s) { return s.get() == &c; });
  changed.notify_all();
}

void Core::send_close(ConnState& c, const ngtcp2_connection_close_error& e) {
  std::uint8_t buf[max_datagram];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &e, now_ns());
  if (n <= 0) return;
  const SocketAddress to = remote_of(ps.path);
  send_packet(to, buf, static_cast<std::size_t>(n));
  // Kept as long as the peer's idle time-out, the longest it may go on sending; bounded, so a
  // storm of closes costs little.
  if (closed_cids.size() + c.cids.size() > kMostClosedIds) return;
  const auto now = std::chrono::steady_clock::now();
  auto kept = std::make_shared<Closed>(
      Closed{std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)), to, now + timeouts.idle, now});
  for (const auto& key : c.cids) closed_cids[key] = kept;
}

void Core::close_connection(ConnState& c, std::uint64_t code, std::string_view reason) {
  if (c.phase == Phase::closed) return;
  if (c.conn) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    send_close(c, e);
  }
  end_connection(c, CloseInfo{true, false, code, std::string(reason),
                              "closed here (code " + std::to_string(code) + (reason.empty() ? "" : ": ") +
                                  std::string(reason) + ")"});
}

void Core::fail_connection(ConnState& c, int liberr) {
  if (c.phase == Phase::closed) return;
  std::string text = !c.tls_failure.empty() ? c.tls_failure : std::string("QUIC: ") + ngtcp2_strerror(liberr);
  if (c.conn) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
    }
    send_close(c, e);
  }
  end_connection(c, CloseInfo{false, false, 0, {}, text});
}

std::shared_ptr<ConnState> Core::new_client(const NodeKey& peer, const SocketAddress& remote, std::string& error,
                                            std::string_view ticket) {
  auto c = std::make_shared<ConnState>();
  c->core = this;
  c->remote = remote;
  c->expected_peer = peer;
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = cid_length;
  random_bytes(dcid.data, cid_length);
  random_bytes(scid.data, cid_length);
  // Each attempt's ticket is signed for its own first destination ID.
  if (!ticket.empty()) {
    auto sealed = sealer->seal(peer, cid_key(dcid.data, dcid.datalen), ticket);
    if (!sealed) {
      error = sealed.error();
      return nullptr;
    }
    c->ticket = std::move(*sealed);
  }
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(*this, false, settings, params);
  auto callbacks = make_callbacks(false);
  auto path = path_of(*c);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, c.get());
      rv != 0) {
    c->conn = nullptr;
    error = std::string("QUIC: ") + ngtcp2_strerror(rv);
    return nullptr;
  }
  if (error = set_up_tls(*this, *c); !error.empty()) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                     static_cast<ngtcp2_duration>(timeouts.keep_alive.count()) * NGTCP2_MILLISECONDS);
  auto key = cid_key(scid.data, scid.datalen);
  by_cid[key] = c;
  c->cids.push_back(key);
  conns.push_back(c);
  return c;
}

std::shared_ptr<ConnState> Core::new_server(const ngtcp2_pkt_hd& hd, const SocketAddress& remote) {
  auto c = std::make_shared<ConnState>();
  c->core = this;
  c->server = true;
  c->remote = remote;
  c->created_at = std::chrono::steady_clock::now();
  c->first_dcid = cid_key(hd.dcid.data, hd.dcid.datalen);
  ngtcp2_cid scid{};
  scid.datalen = cid_length;
  random_bytes(scid.data, cid_length);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(*this, true, settings, params);
  params.original_dcid = hd.dcid;
  auto callbacks = make_callbacks(true);
  auto path = path_of(*c);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                             c.get()) != 0) {
    c->conn = nullptr;
    return nullptr;
  }
  if (!set_up_tls(*this, *c).empty()) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                     static_cast<ngtcp2_duration>(timeouts.keep_alive.count()) * NGTCP2_MILLISECONDS);
  for (auto key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  conns.push_back(c);
  return c;
}

void Core::read_into(const std::shared_ptr<ConnState>& c, const std::uint8_t* data, std::size_t length,
                     const SocketAddress& from) {
  if (!c->conn) return;
  ngtcp2_path path = path_of(*c);
  SocketAddress sender = from;
  path.remote.addr = sender.get();
  path.remote.addrlen = sender.length;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, length, now_ns());
  c->heard = true;
  if (rv == 0) {
    c->last_heard = std::chrono::steady_clock::now();
    // The client's hello is in whole once its ticket is: judged outside ngtcp2's callbacks.
    if (!c->ticket.empty() && c->server) judge_ticket(*c);
    // Closing is not allowed inside ngtcp2's callbacks, so a refusal decided there happens here.
    if (!c->refusal.empty()) close_connection(*c, busy_code, c->refusal);
    refuse_pending();
    return;
  }
  to_refuse.clear();
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(c->conn, &e);
    std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      end_connection(*c, CloseInfo{true, true, e.error_code, reason,
                                   "closed by the peer (code " + std::to_string(e.error_code) +
                                       (reason.empty() ? "" : ": ") + reason + ")"});
    } else {
      end_connection(*c, CloseInfo{false, true, e.error_code, reason, transport_close_text(e, true)});
    }
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    end_connection(*c, CloseInfo{false, false, 0, {}, "dropped"});
    return;
  }
  if (rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_DISCARD_PKT) return;
  fail_connection(*c, rv);
}

bool Core::is_ours(const std::uint8_t* data, std::size_t length) const {
  if (length < 1 + cid_length) return false;
  const std::string key = cid_key(data + 1, cid_length);
  return by_cid.contains(key) || closed_cids.contains(key);
}

void Core::take_packet(const std::uint8_t* data, std::size_t length, const SocketAddress& from) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, cid_length) != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  // A connection already in, or one this endpoint dials, hears its packet now: its program waits
  // on it, and the packet costs little.
  const bool waits = it == by_cid.end() ? !closed_cids.contains(cid_key(vc.dcid, vc.dcidlen))
                                        : it->second->server && it->second->phase == Phase::handshaking;
  if (!waits) {
    (void)handle_packet(data, length, from);
    return;
  }
  // A handshake a peer makes costs its keys and signatures: it waits for the time left over,
  // taken in turn by network and address (whatever a flood sends from its own), unless a ticket
  // vouches for it.
  if (it == by_cid.end()) {
    if (closing) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, length) != 0) return;
  }
  queue_handshake(data, length, from, it == by_cid.end() ? nullptr : it->second.get());
}

std::shared_ptr<ConnState> Core::handle_packet(const std::uint8_t* data, std::size_t length, const SocketAddress& from) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, cid_length) != 0) return nullptr;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;  // reading may end the connection and drop the map's reference
    read_into(c, data, length, from);
    return c;
  }
  if (auto gone = closed_cids.find(cid_key(vc.dcid, vc.dcidlen)); gone != closed_cids.end()) {
    Closed& closed_one = *gone->second;
    const auto now = std::chrono::steady_clock::now();
    // Answered at most a few times a second: the peer's packets are not ours to echo one for one.
    if (now < closed_one.until && now - closed_one.last_sent >= std::chrono::milliseconds(100)) {
      closed_one.last_sent = now;
      send_packet(closed_one.remote, reinterpret_cast<const std::uint8_t*>(closed_one.packet.data()),
                  closed_one.packet.size());
    }
    return nullptr;
  }
  // Handshakes cost memory and CPU; a flood of Initials from anywhere must not take them all.
  if (closing) return nullptr;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, length) != 0) return nullptr;
  if (!make_room(from)) return nullptr;
  auto c = new_server(hd, from);
  if (c) read_into(c, data, length, from);
  return c;
}

void Core::write_connection(ConnState& c) {
  if (!c.conn || c.phase == Phase::closed) return;
  if (c.unread_credit) {
    ngtcp2_conn_extend_max_offset(c.conn, c.unread_credit);
    c.unread_credit = 0;
  }
  // Shared, since a callback inside the writes may drop a stream from the map.
  std::vector<std::shared_ptr<StreamState>> pending;
  for (auto& [id, s] : c.streams) {
    if (s->has_pending()) pending.push_back(s);
  }
  std::size_t next = 0;
  std::uint8_t buf[max_datagram];
  std::size_t destlen = std::min(sizeof buf, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
  std::size_t budget = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / destlen);
  budget = std::min<std::size_t>(budget, 64);
  ngtcp2_tstamp ts = now_ns();
  // ngtcp2 says where each packet goes (the peer may have moved to another address).
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  for (;;) {
    StreamState* s = nullptr;
    while (next < pending.size() && !pending[next]->has_pending()) ++next;
    if (next < pending.size()) s = pending[next].get();
    ngtcp2_vec vecs[16];
    std::size_t count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // Find the chunk holding `sent`, then hand out what follows it.
      while (s->send_index < s->chunks.size() &&
             s->send_index_offset + s->chunks[s->send_index].size() <= s->sent) {
        s->send_index_offset += s->chunks[s->send_index].size();
        ++s->send_index;
      }
      std::uint64_t covered = 0;
      std::uint64_t at = s->sent - s->send_index_offset;
      for (std::size_t i = s->send_index; i < s->chunks.size() && count < 16; ++i) {
        auto& chunk = s->chunks[i];
        vecs[count].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + at;
        vecs[count].len = chunk.size() - at;
        covered += vecs[count].len;
        ++count;
        at = 0;
      }
      if (s->fin_requested && s->sent + covered == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, destlen, &accepted, flags, sid, vecs, count, ts);
    if (s && accepted >= 0) {
      s->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        ++next;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) s->write_closed = true;
        ++next;
        continue;
      }
      fail_connection(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    send_packet(remote_of(ps.path), buf, static_cast<std::size_t>(n));
    if (++packets >= budget) {
      write_again = true;
      break;
    }
  }
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

std::optional<std::chrono::steady_clock::time_point> Core::next_deadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [wc, ws] : gated) {
    auto s = ws.lock();
    if (s && s->gated) {
      next = s->gate_deadline;
      break;
    }
  }
  if (serve.proof_wait.count() > 0) {
    for (const auto& c : conns) {
      if (!c->gate || c->proven || c->phase != Phase::established) continue;
      const auto due = c->established_at + serve.proof_wait;
      if (!next || due < *next) next = due;
    }
  }
  for (const auto& c : conns) {
    if (c->watchers == 0 || c->phase != Phase::established || !c->conn) continue;
    const auto due = std::max(c->last_heard, c->watched_since) + silence_limit(*c);
    if (!next || due < *next) next = due;
  }
  return next;
}

std::chrono::steady_clock::duration Core::silence_limit(ConnState& c) const {
  // A slow path's probes need their time: three probe time-outs at least.
  const auto pto = std::chrono::nanoseconds(c.conn ? ngtcp2_conn_get_pto(c.conn) : 0);
  return std::max<std::chrono::steady_clock::duration>(timeouts.silence, 3 * pto);
}

void Core::close_silent(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<ConnState>> silent;
  for (const auto& c : conns)
    if (c->watchers > 0 && c->phase == Phase::established && c->conn &&
        now - std::max(c->last_heard, c->watched_since) >= silence_limit(*c))
      silent.push_back(c);
  for (auto& c : silent) {
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - std::max(c->last_heard, c->watched_since));
    close_connection(*c, silent_code, peer_silent_reason);
    c->close.text = "the peer went silent (nothing for " + duration_text(quiet) + ")";
    c->close.silence = quiet;
  }
}

void Core::handle_timers() {
  // First messages that did not come in time; the queue is in deadline order.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(closed_cids, [&](const auto& entry) { return entry.second->until <= now; });
  while (!gated.empty()) {
    auto c = gated.front().first.lock();
    auto s = gated.front().second.lock();
    if (s && s->gated && c && c->phase != Phase::closed) {
      if (s->gate_deadline > now) break;
      refuse_stream(*c, *s);
    }
    gated.pop_front();
  }
  // Peers a program waits on that stopped answering altogether.
  close_silent(now);
  // Connections that never showed a reservation.
  if (serve.proof_wait.count() > 0) {
    auto snapshot = conns;
    for (auto& c : snapshot)
      if (c->gate && !c->proven && c->phase == Phase::established && now - c->established_at >= serve.proof_wait)
        close_connection(*c, busy_code, "no reservation");
  }
  auto ts = now_ns();
  auto snapshot = conns;
  for (auto& c : snapshot) {
    if (!c->conn || ngtcp2_conn_get_expiry(c->conn) > ts) continue;
    int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
    c->heard = true;  // what the timer asks for (a probe, a retransmission) goes out this round
    if (rv == 0) continue;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      end_connection(*c, CloseInfo{false, false, 0, {}, "idle time-out (" + duration_text(timeouts.idle) + ")"});
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end_connection(*c, CloseInfo{false, false, 0, {}, "timeout"});
    } else {
      fail_connection(*c, rv);
    }
  }
}

using IncomingHandler = Endpoint::IncomingHandler;

void Core::run() {
  std::vector<std::uint8_t> buf(65536);
  std::vector<std::pair<SocketAddress, std::string>> raw;
  std::vector<Incoming> incoming;
  for (;;) {
    // New connections and ready streams go to the program's handler outside the lock.
    if (!incoming.empty()) {
      IncomingHandler handler;
      {
        std::lock_guard lock(mutex);
        handler = incoming_handler;
      }
      for (auto& in : incoming)
        if (handler) handler(std::move(in));
      incoming.clear();
    }
    // Datagrams that are no QUIC packet go to the node's handler once the lock is released.
    if (!raw.empty()) {
      RawHandler handler;
      {
        std::lock_guard lock(mutex);
        handler = raw_handler;
      }
      if (handler)
        for (auto& [from, bytes] : raw) handler(from, bytes);
      raw.clear();
    }
    int timeout_ms = 1000;
    {
      std::lock_guard lock(mutex);
      if (closing) break;
      auto ts = now_ns();
      for (auto& c : conns) {
        if (!c->conn) continue;
        auto expiry = ngtcp2_conn_get_expiry(c->conn);
        auto wait_ms = expiry <= ts ? 0 : static_cast<long long>((expiry - ts + 999'999) / 1'000'000);
        timeout_ms = static_cast<int>(std::min<long long>(timeout_ms, wait_ms));
      }
      if (auto due = next_deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, timeout_ms));
      }
      if (write_again || handshakes_waiting()) timeout_ms = 0;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    const bool woken = fds[1].revents & POLLIN;
    if (woken) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
    }
    // A program's call waiting for the lock goes first: while handshakes wait, this thread would
    // otherwise take the lock again at once, round after round.
    for (int i = 0; i < 100 && callers.load() > 0; ++i) std::this_thread::yield();
    std::lock_guard lock(mutex);
    if (closing) break;
    // What came in: the packets of connections already in are read now, handshakes queued. The
    // socket is read dry (within a bound), so a flood of them never crowds a buyer's packet out of
    // its buffer.
    int taken = 0;
    for (; taken < 4096; ++taken) {
      SocketAddress from;
      from.length = sizeof from.storage;
      auto n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, from.get(), &from.length);
      if (n < 0) break;
      // A zero first byte marks the node's own datagrams, but a QUIC short-header packet whose
      // fixed bit the peer greased (ngtcp2 always allows it) may start with one too: those are
      // told apart by a connection ID of ours.
      if (n > 0 && buf[0] == 0 && !is_ours(buf.data(), static_cast<std::size_t>(n))) {
        if (raw.size() < 64) raw.emplace_back(from, std::string(reinterpret_cast<const char*>(buf.data()), n));
        continue;
      }
      take_packet(buf.data(), static_cast<std::size_t>(n), from);
    }
    // What the relay handed in arrives as if from the peer's tunnel address.
    for (int i = 0; i < 256 && !tunnel_inbox.empty(); ++i) {
      auto [key, bytes] = std::move(tunnel_inbox.front());
      tunnel_inbox.pop_front();
      auto at = tunnel_addresses.find(key);
      if (at == tunnel_addresses.end()) continue;
      take_packet(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), at->second);
    }
    handle_timers();
    // Every connection writes when a caller woke this thread (it changed one) or nothing else
    // waits; while handshakes wait, only those that heard a packet or whose timer is due: a pass
    // over every connection each slice would cost the flood's time twice.
    const bool every = woken || !handshakes_waiting() || write_again;
    write_again = !tunnel_inbox.empty() || taken == 4096;
    auto snapshot = conns;
    const auto ts = now_ns();
    for (auto& c : snapshot)
      if (every || c->heard || (c->conn && ngtcp2_conn_get_expiry(c->conn) <= ts)) write_connection(*c);
    for (auto& c : snapshot) c->heard = false;
    // Then handshakes, for a short slice: the next round reads what came meanwhile first. Those a
    // ticket vouches for are all served, whatever the slice.
    const auto slice_start = std::chrono::steady_clock::now();
    const auto slice_end = slice_start + kHandshakeSlice;
    const auto checks_until = slice_start + kTicketCheckSlice;
    int checks = kMostTicketChecksPerRound;
    while (handshakes_waiting()) {
      auto next = next_handshake(std::chrono::steady_clock::now(), checks, checks_until);
      if (!next) break;
      if (auto c = handle_packet(reinterpret_cast<const std::uint8_t*>(next->bytes.data()), next->bytes.size(),
                                 next->from))
        write_connection(*c);
      if (std::chrono::steady_clock::now() >= slice_end && ticketed.empty()) break;
    }
    checked_ticket.reset();
    if (incoming_handler)
      if (auto me = self.lock())
        while (auto in = take_incoming(me)) incoming.push_back(std::move(*in));
    changed.notify_all();
  }
}

}  // namespace detail

using detail::Core;

std::expected<std::shared_ptr<Endpoint>, std::string> Endpoint::bind(EndpointOptions options) {
  auto address = parse_socket_address(options.bind);
  if (!address) return std::unexpected("mesh endpoint: not an IP address with a port: " + options.bind);
  auto identity = TlsIdentity::create(options.seed);
  if (!identity) return std::unexpected("mesh endpoint: " + identity.error());
  auto core = std::make_shared<Core>();
  core->identity = *identity;
  core->timeouts = options.timeouts;
  core->accept_peer = std::move(options.accept_peer);
  core->check_ticket = std::move(options.check_ticket);
  core->tickets = std::make_unique<const detail::TicketOpener>(options.seed);
  core->sealer = std::make_unique<const detail::TicketSealer>(options.seed);
  core->serve = options.serve;
  core->dial = options.dial;
  if (int rc = gnutls_priority_init(&core->priority, detail::tls_priority, nullptr); rc < 0) {
    core->priority = nullptr;
    return std::unexpected(std::string("mesh endpoint: TLS priority: ") + gnutls_strerror(rc));
  }
  core->fd = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (core->fd < 0) return std::unexpected(std::string("mesh endpoint: socket: ") + std::strerror(errno));
  if (address->family() == AF_INET6) {
    int off = 0;
    ::setsockopt(core->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Room for what comes while the I/O thread is busy (the system may give less).
  int room = 4 << 20;
  ::setsockopt(core->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (::bind(core->fd, address->get(), address->length) != 0) {
    return std::unexpected(std::string("mesh endpoint: bind ") + options.bind + ": " + std::strerror(errno));
  }
  core->local.length = sizeof core->local.storage;
  ::getsockname(core->fd, core->local.get(), &core->local.length);
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake_fd < 0) return std::unexpected(std::string("mesh endpoint: eventfd: ") + std::strerror(errno));
  std::shared_ptr<Endpoint> endpoint(new Endpoint());
  endpoint->core_ = core;
  core->self = core;
  Core* raw = core.get();
  core->io = util::start_service_thread("mesh endpoint", [raw] { raw->run(); });
  return endpoint;
}

}  // namespace velk::mesh::quic
