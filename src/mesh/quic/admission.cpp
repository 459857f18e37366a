// What the endpoint lets in before the program has seen it: streams held until their first
// message is in, and the pool of connections that have not proven anything yet.
#include "mesh/quic/core.hpp"
#include "mesh/quic/first_flight.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace velk::mesh::quic::detail {

void Core::release_stream(ConnState& c, const std::shared_ptr<StreamState>& s) {
  ungate(*s);
  c.shown = true;
  c.incoming_bi.push_back(s);
  if (c.loop_served) ready.emplace_back(shared_of(c), s);
  changed.notify_all();
}

void Core::ungate(StreamState& s) {
  if (!s.gated) return;
  s.gated = false;
  waiting_bytes -= std::min(waiting_bytes, s.received.size() - s.read_pos);
}

void Core::refuse_stream(ConnState& c, StreamState& s) {
  ungate(s);
  c.heard = true;  // the reset goes out this round
  if (c.conn && !s.closed) ngtcp2_conn_shutdown_stream(c.conn, s.id, refused_stream_code);
  c.unread_credit += s.received.size() - s.read_pos;
  s.received.clear();
  s.read_pos = 0;
  s.read_stopped = true;
  s.write_closed = true;
}

void Core::refuse_pending() {
  auto pending = std::move(to_refuse);
  to_refuse.clear();
  for (auto& [c, s] : pending)
    if (s->gated && c->phase != Phase::closed) refuse_stream(*c, *s);
}

std::uint64_t Core::initial_window(const ConnState& c, bool local, bool bidi) const {
  // As fill_settings promises them.
  constexpr std::uint64_t standard = 1u << 20;
  if (!c.server || (local && bidi)) return standard;
  return serve.stream_window;
}

std::string source_network(const SocketAddress& address) {
  return Endpoint::is_tunnel_address(address) ? host_bytes(address) : prefix_bytes(address);
}


bool Core::make_room(const SocketAddress& from) {
  if (serve.unproven == 0) return conns.size() < serve.connections;
  const std::string source = source_network(from);
  std::map<std::string, std::size_t> per_source;
  std::size_t unproven = 0;
  for (const auto& c : conns) {
    if (!c->server || c->proven || c->phase == Phase::closed) continue;
    ++unproven;
    ++per_source[source_network(c->remote)];
  }
  const auto now = std::chrono::steady_clock::now();
  const auto past_grace = [&](const ConnState& c) { return now - c.created_at >= serve.unproven_grace; };
  // Of those that may go: first one that had its grace and showed nothing, then one in its grace
  // that showed nothing, last one whose first message the program is checking, however long the
  // check takes (a starved host must not count its own slowness against a buyer that showed its
  // reservation; the proof wait bounds how long such a place holds); the oldest of its kind. One
  // vouched for by a ticket stays.
  const auto tier = [&](const ConnState& c) { return c.shown ? 2 : past_grace(c) ? 0 : 1; };
  const auto evict = [&](auto&& may_go, int worst_tier) {
    std::shared_ptr<ConnState> chosen;
    int chosen_tier = 0;
    for (const auto& c : conns) {
      // One whose first flight carried a valid ticket (a buyer's reservation) never goes for a
      // newcomer: a flood of fresh keys cannot push a paying buyer out before it shows itself.
      if (!c->server || c->proven || c->vouched_for || c->phase == Phase::closed || !may_go(source_network(c->remote)))
        continue;
      const int t = tier(*c);
      if (t > worst_tier) continue;
      if (!chosen || t < chosen_tier || (t == chosen_tier && c->created_at < chosen->created_at)) {
        chosen = c;
        chosen_tier = t;
      }
    }
    if (!chosen) return false;
    close_connection(*chosen, busy_code, "busy");
    --unproven;
    --per_source[source_network(chosen->remote)];
    return true;
  };
  // A network at its bound gives up one of its own that had its grace and showed nothing. One
  // whose places are all in their grace (or being checked) does not keep its newcomer out: a buyer of a network that a flood shares is
  // never refused, nor pushed out, for the network's count alone; the pool decides below.
  if (serve.unproven_per_address > 0 && per_source[source] >= serve.unproven_per_address)
    evict([&](const std::string& a) { return a == source; }, 0);
  if (unproven < serve.unproven && conns.size() < serve.connections) return true;
  // The pool or the endpoint is full: one of the networks holding the most goes (of all of them
  // where several hold as many: how an address sorts never decides who goes).
  std::size_t most = 0;
  for (const auto& [a, n] : per_source) most = std::max(most, n);
  if (most == 0) return false;  // every connection here is proven: the endpoint is full
  evict([&](const std::string& a) { return per_source[a] == most; }, 2);
  return conns.size() < serve.connections;
}

namespace {

// First flights remembered for having held a place: more than buyers dial in the time, and each
// kept only for so long.
constexpr std::size_t kMostTicketDials = 4096;
constexpr std::chrono::minutes kTicketDialMemory{10};

}  // namespace

void Core::judge_ticket(ConnState& c) {
  OpenedTicket opened{std::move(c.ticket), std::move(c.ticket_proof)};
  c.ticket.clear();
  c.ticket_proof.clear();
  if (!check_ticket || c.phase == Phase::closed || c.proven || c.vouched_for) return;
  // The ticket of a first flight checked before its connection was made is not asked about again.
  std::optional<NodeKey> names;
  if (checked_ticket && checked_ticket->dcid == c.first_dcid &&
      (!checked_ticket->names || checked_ticket->ticket == opened.ticket))
    names = checked_ticket->names;
  else
    names = check_ticket(opened.ticket);
  checked_ticket.reset();
  // Signed by the node the ticket names, for this very connection: a copy of the ticket sent by
  // another key holds nothing.
  if (!names || !ticket_signed_by(*names, identity->key(), c.first_dcid, opened)) return;
  // A copy of a whole first flight (which only this connection's ID makes valid) sent again after
  // it held a place holds nothing either.
  const auto now = std::chrono::steady_clock::now();
  while (!ticket_dials.empty() &&
         (ticket_dials.size() >= kMostTicketDials || now - ticket_dials.front().second >= kTicketDialMemory)) {
    ticket_dial_ids.erase(ticket_dials.front().first);
    ticket_dials.pop_front();
  }
  if (!ticket_dial_ids.insert(c.first_dcid).second) return;
  ticket_dials.emplace_back(c.first_dcid, now);
  // One node's tickets keep a few places at once; its newest dial takes the place of its oldest
  // one still unproven (a redial beside one that is going).
  std::vector<ConnState*> held;
  for (const auto& other : conns)
    if (other.get() != &c && other->server && !other->proven && other->phase != Phase::closed &&
        other->vouched_for == *names)
      held.push_back(other.get());
  if (held.size() >= kTicketUses) {
    auto oldest = std::min_element(held.begin(), held.end(),
                                   [](const ConnState* a, const ConnState* b) { return a->created_at < b->created_at; });
    (*oldest)->vouched_for.reset();
  }
  c.vouched_for = *names;
}

std::optional<Core::CheckedTicket> Core::ticket_holds(std::string_view sealed, std::string_view dcid) const {
  if (!check_ticket || !tickets || !identity || sealed.empty() ||
      sealed.size() > kMaxTicket + kTicketProofBytes + kTicketSealBytes)
    return std::nullopt;
  if (ticket_dial_ids.contains(std::string(dcid))) return std::nullopt;
  auto opened = tickets->open(sealed);
  if (!opened) return std::nullopt;
  const auto names = check_ticket(opened->ticket);
  if (!names || !ticket_signed_by(*names, identity->key(), dcid, *opened)) return std::nullopt;
  return CheckedTicket{std::string(dcid), std::move(opened->ticket), *names};
}

void Core::queue_handshake(const std::uint8_t* data, std::size_t length, const SocketAddress& from,
                           const ConnState* existing) {
  HandshakeQueue::Datagram datagram{std::string(reinterpret_cast<const char*>(data), length), from,
                                    std::chrono::steady_clock::now()};
  HandshakeQueue* lane = &handshakes;
  if (existing) {
    if (existing->vouched_for) lane = &ticketed;
  } else if (check_ticket && tickets && first_flight_ticket(data, length)) {
    lane = &to_check;
  }
  lane->push(source_network(from), host_bytes(from), std::move(datagram));
}

std::optional<HandshakeQueue::Datagram> Core::next_handshake(std::chrono::steady_clock::time_point now,
                                                             int& checks_left,
                                                             std::chrono::steady_clock::time_point checks_until) {
  checked_ticket.reset();
  const auto first_dcid = [](const HandshakeQueue::Datagram& d) -> std::optional<std::string> {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, reinterpret_cast<const std::uint8_t*>(d.bytes.data()), d.bytes.size(),
                                      cid_length) != 0)
      return std::nullopt;
    return cid_key(vc.dcid, vc.dcidlen);
  };
  if (auto next = ticketed.pop(now)) return next;
  while (checks_left > 0 && (checks_until == std::chrono::steady_clock::time_point::max() ||
                             std::chrono::steady_clock::now() < checks_until)) {
    auto next = to_check.pop(now);
    if (!next) break;
    --checks_left;
    if (const auto dcid = first_dcid(*next)) {
      const auto sealed = first_flight_ticket(reinterpret_cast<const std::uint8_t*>(next->bytes.data()), next->bytes.size());
      if (sealed) checked_ticket = ticket_holds(*sealed, *dcid);
      // Handled at once by the caller: its connection's judge takes this check's answer.
      if (checked_ticket) return next;
    }
    // Its ticket holds nothing: it waits its turn with the others, and is not checked again.
    next->ticket_refused = true;
    handshakes.push(source_network(next->from), host_bytes(next->from), std::move(*next));
  }
  auto next = handshakes.pop(now);
  if (next && next->ticket_refused)
    if (auto dcid = first_dcid(*next)) checked_ticket = CheckedTicket{std::move(*dcid), {}, std::nullopt};
  return next;
}

std::shared_ptr<ConnState> Core::shared_of(ConnState& c) {
  for (auto& s : conns)
    if (s.get() == &c) return s;
  return nullptr;
}

}  // namespace velk::mesh::quic::detail
