#include "mesh/buyer/purchase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "mesh/buyer/connections.hpp"
#include "mesh/buyer/picture_check.hpp"
#include "mesh/buyer/prices.hpp"
#include "mesh/buyer/receipt_check.hpp"
#include "mesh/buyer/tokens.hpp"
#include "mesh/buyer/turn.hpp"
#include "mesh/node/intake.hpp"
#include "mesh/node/node.hpp"
#include "mesh/node/relay.hpp"
#include "mesh/quic/address.hpp"
#include "mesh/quic/endpoint.hpp"
#include "mesh/node/tasks.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/prompt_size.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::mesh::buyer {
namespace {

constexpr std::size_t kMostHosts = 4;
// Open mesh chats kept at once; the one unused the longest makes room for a new one.
constexpr std::size_t kMostOpenChats = 64;
constexpr int kMostResends = 2;
constexpr int kMostTopUps = 3;
// Dials of a chat's host again with its reservation, per call, after the host closed the chat's
// new connection as busy.
constexpr int kMostRedials = 2;
// What a request's frame adds to its messages (the chat's id, the model, the parameters).
constexpr std::uint64_t kFrameSlack = 4096;

// Percent-encoding for a query value: letters, digits and "-._~" stay.
std::string query_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

void defer(BuyerState& buyer, const std::string& host) {
  std::lock_guard lock(buyer.deferred_lock);
  buyer.deferred[host] = Clock::now();
}

struct Found {
  std::string host;
  quic::Connection connection;
  Signed reservation;
  ConnectionHold hold;  // let go once the chat's record holds the connection
  std::uint64_t request_bytes = kUnannouncedRequestBytes;
  bool on_probation = false;  // taken back after a stall by a look at its program only
};

std::string no_pictures(const std::string& model) { return fmt::format("no_pictures: {} does not see pictures", model); }

std::string too_large(std::uint64_t size, std::uint64_t limit) {
  return fmt::format("too_large: a request of {} bytes is more than a host takes ({} bytes)", size, limit);
}

// A reservation the call will not use, given back off the call.
void give_back_later(BuyerState& buyer, const CloudAccess& access, const std::string& id) {
  (void)buyer.later([access, id] { (void)cloud_post_json(access, "/api/mesh/release", {{"reservation", id}}); });
}

// The call's fixed inputs and its counts across host switches.
struct Call {
  const std::shared_ptr<Mesh>& mesh;
  const CloudAccess& access;
  const std::string& model;
  const std::vector<json::Json>& messages;
  bool verified_only = true;
  std::uint64_t size = 0;  // the request's bytes as a host counts them
  std::vector<std::string> taken;
  // The hosts this call found, as the cloud listed them: where to dial one again.
  std::map<std::string, Provider> found_at;
  // A third of the text's bytes (more than the host's quarter), a picture what the host counts.
  std::uint64_t estimate() const { return prompt_tokens(prompt_size(messages), 3); }
};

std::vector<Provider> providers_in(const std::expected<nlohmann::json, std::string>& answer) {
  if (!answer || !answer->is_object() || !answer->contains("providers")) return {};
  auto list = providers_from_value((*answer)["providers"]);
  return list ? std::move(*list) : std::vector<Provider>{};
}

// A direct path that falls silent (a NAT's punched hole closing) is no proof that the host is gone
// when a relay can carry the connection: such a host is set aside like any that stopped answering,
// but looked at once through its relay (when it announced one) before a call counts it as gone.
bool relay_may_reach(Mesh& mesh, const quic::Connection& connection) {
  const auto remote = quic::parse_socket_address(connection.remote_address());
  if (!remote || quic::Endpoint::is_tunnel_address(*remote)) return false;
  std::lock_guard lock(mesh.endpoint_lock);
  return mesh.endpoint && is_relay_url(mesh.endpoint->relay);
}

// A host whose direct path fell silent under an answer that could not start over: its look through
// the relay runs behind the call's error, so the next call need not wait for it. An answer there
// takes the host back; none leaves it aside.
void look_through_relay_later(Call& call, const std::string& host) {
  BuyerState& buyer = call.mesh->buyer;
  auto at = call.found_at.find(host);
  if (at == call.found_at.end() || !is_relay_url(at->second.relay)) return;
  {
    std::lock_guard lock(buyer.deferred_lock);
    auto it = buyer.stopped.find(host);
    if (it == buyer.stopped.end() || !it->second.relay_may_answer) return;
    it->second.relay_may_answer = false;
  }
  util::spawn_task("mesh relay look", [mesh = call.mesh, provider = at->second](std::stop_token) {
    auto looked = host_connection(mesh, provider, {}, DialWay{true, mesh->buyer.relay_look});
    if (!looked) {
      util::logf("MESH", "Anbieter auch über das Relais still: {}", looked.error());
      return;
    }
    {
      std::lock_guard lock(mesh->buyer.deferred_lock);
      mesh->buyer.stopped.erase(provider.endpoint);
      mesh->buyer.deferred.erase(provider.endpoint);
    }
    const quic::Connection connection = looked->connection;
    looked->hold = ConnectionHold();
    release_connection(mesh->buyer, provider.endpoint, connection, "looked at");
  });
}

std::expected<Found, std::string> find_host(Call& call) {
  BuyerState& buyer = call.mesh->buyer;
  std::vector<std::string> skip;
  // Of the hosts set aside, those that stopped answering, and the latest words of one of this
  // model: no host left but those, the call ends with them.
  std::vector<std::string> stopped;
  std::optional<std::string> stopped_words;
  {
    std::lock_guard lock(buyer.deferred_lock);
    const auto now = Clock::now();
    std::erase_if(buyer.deferred, [&](const auto& entry) { return now - entry.second >= buyer.defer_for; });
    std::erase_if(buyer.stopped, [&](const auto& entry) { return now - entry.second.at >= buyer.defer_for; });
    for (const auto& [host, at] : buyer.deferred) skip.push_back(host);
    Clock::time_point latest{};
    for (const auto& [host, why] : buyer.stopped) {
      stopped.push_back(host);
      if (why.model == call.model && (!stopped_words || why.at > latest)) {
        stopped_words = why.reason;
        latest = why.at;
      }
    }
  }
  const std::size_t deferred_count = skip.size();
  skip.insert(skip.end(), call.taken.begin(), call.taken.end());
  skip.insert(skip.end(), stopped.begin(), stopped.end());
  auto ask = [&](const std::vector<std::string>& leave_out) {
    return cloud_get_json(call.access, fmt::format("/api/mesh/providers?model={}&verified={}&skip={}",
                                                   query_encode(call.model), call.verified_only ? "true" : "false",
                                                   joined(leave_out)));
  };
  auto answer = ask(skip);
  if (!answer) return std::unexpected(answer.error());
  auto providers = providers_in(answer);
  std::vector<std::string> excluded = skip;
  // Hosts that stopped answering, dialled through their relay only (a direct path fell silent).
  std::vector<std::string> relay_only;
  // Hosts whose model stalled, dialled directly for a short look before they are reserved.
  std::vector<std::string> direct_look;
  if (providers.empty() && (deferred_count > 0 || !stopped.empty())) {
    // The hosts set aside are tried again when no other is left, but not one that stopped
    // answering without a sign of life since: dialling a host that is gone only waits out the
    // dial. A sign of life is a new announcement (other addresses than those it stopped under) or
    // an answer through its relay, looked at once after its direct path fell silent.
    // A host this call left when its direct path fell silent is among them: its look through the
    // relay is this call's.
    std::vector<std::string> leave_out;
    {
      std::lock_guard lock(buyer.deferred_lock);
      for (const auto& host : call.taken)
        if (auto it = buyer.stopped.find(host); it == buyer.stopped.end() || !it->second.relay_may_answer)
          leave_out.push_back(host);
    }
    auto again = providers_in(ask(leave_out));
    std::erase_if(again, [&](const Provider& p) {
      return std::find(leave_out.begin(), leave_out.end(), p.endpoint) != leave_out.end();
    });
    std::vector<Provider> kept;
    for (auto& provider : again) {
      std::optional<BuyerState::StoppedHost> why;
      {
        std::lock_guard lock(buyer.deferred_lock);
        if (auto it = buyer.stopped.find(provider.endpoint); it != buyer.stopped.end()) why = it->second;
      }
      if (!why) {
        kept.push_back(std::move(provider));
        continue;
      }
      if (why->reason.starts_with(kHostLeft)) {
        // A host that signed off tells the cloud too: listed again, it shares again.
        std::lock_guard lock(buyer.deferred_lock);
        buyer.stopped.erase(provider.endpoint);
        kept.push_back(std::move(provider));
        continue;
      }
      if (why->addrs.empty()) {
        // Stopped in a chat an earlier call found: its listing now is the one it stopped under.
        std::lock_guard lock(buyer.deferred_lock);
        if (auto it = buyer.stopped.find(provider.endpoint); it != buyer.stopped.end()) it->second.addrs = provider.addrs;
      } else if (why->addrs != provider.addrs) {
        util::logf("MESH", "Anbieter neu angekündigt – wieder im Angebot");
        std::lock_guard lock(buyer.deferred_lock);
        buyer.stopped.erase(provider.endpoint);
        kept.push_back(std::move(provider));
        continue;
      }
      // A host whose model stalled went on answering the transport all along: it is looked at
      // with a short dial (no reservation) by a call that has no other host, and taken back once
      // it answers, rather than waiting out its time aside; a look that finds nobody is the last.
      // Not by the call it just stalled.
      if (why->dial_look) {
        if (std::find(call.taken.begin(), call.taken.end(), provider.endpoint) != call.taken.end()) continue;
        direct_look.push_back(provider.endpoint);
        kept.push_back(std::move(provider));
        continue;
      }
      if (!why->relay_may_answer) continue;
      {
        // Looked at once: a host that does not answer there stays aside until a sign of life.
        std::lock_guard lock(buyer.deferred_lock);
        if (auto it = buyer.stopped.find(provider.endpoint); it != buyer.stopped.end()) it->second.relay_may_answer = false;
      }
      if (!is_relay_url(provider.relay)) continue;
      relay_only.push_back(provider.endpoint);
      kept.push_back(std::move(provider));
    }
    for (const auto& host : stopped)
      if (std::none_of(kept.begin(), kept.end(), [&](const Provider& p) { return p.endpoint == host; }))
        leave_out.push_back(host);
    if (!kept.empty()) {
      util::logf("MESH", "Nur zurückgestellte Anbieter – versuche sie erneut");
      providers = std::move(kept);
      excluded = std::move(leave_out);
    }
  }
  // Whether the cloud still lists the host that stopped answering or has dropped it, the words
  // are about that host, not about which models the user allows.
  if (providers.empty() && stopped_words) return std::unexpected(*stopped_words);
  if (providers.empty())
    return std::unexpected(std::string(call.verified_only ? "no verified host offers this model now"
                                                          : "no host offers this model now"));
  // Only a host whose announced limit the request fits is reserved; when none does, the call
  // says so before any reservation.
  std::uint64_t largest = 0;
  for (const auto& provider : providers)
    if (std::find(excluded.begin(), excluded.end(), provider.endpoint) == excluded.end())
      largest = std::max(largest, request_limit(provider));
  if (largest > 0 && largest < call.size) return std::unexpected(too_large(call.size, largest));
  for (const auto& provider : providers) {
    const std::string& host = provider.endpoint;
    if (std::find(excluded.begin(), excluded.end(), host) != excluded.end()) continue;
    if (request_limit(provider) < call.size) continue;
    const auto reserve_here = [mesh = call.mesh, access = call.access, model = call.model, host,
                               estimate = call.estimate()] { return reserve(*mesh, access, model, host, estimate); };
    // A host that stopped answering is reserved only once it answered through its relay: a look
    // at a host that is gone costs no reservation.
    // Held until the chat's own hold below takes the connection up.
    std::optional<HostConnection> looked_at;
    bool on_probation = false;
    const bool through_relay = std::find(relay_only.begin(), relay_only.end(), host) != relay_only.end();
    if (through_relay || std::find(direct_look.begin(), direct_look.end(), host) != direct_look.end()) {
      auto looked = host_connection(call.mesh, provider, {}, DialWay{through_relay, buyer.relay_look});
      if (!looked) {
        util::logf("MESH", "{}: {}", through_relay ? "Anbieter auch über das Relais still" : "Anbieter weiter still",
                   looked.error());
        // Nobody there: no more looks until a sign of life (the dial tried its relay too).
        if (!through_relay) {
          std::lock_guard lock(buyer.deferred_lock);
          if (auto it = buyer.stopped.find(host); it != buyer.stopped.end()) {
            it->second.dial_look = false;
            it->second.relay_may_answer = false;
          }
        }
        continue;
      }
      // Its program answered; whether its model did too, its first piece tells.
      if (!through_relay) {
        util::logf("MESH", "Anbieter antwortet wieder – auf Probe im Angebot");
        on_probation = true;
      }
      std::lock_guard lock(buyer.deferred_lock);
      buyer.stopped.erase(host);
      buyer.deferred.erase(host);
      looked_at = std::move(*looked);
    }
    // A host this node is connected to needs only a reservation; a new one is dialled while the
    // cloud reserves, so neither waits for the other. A host that closed this node's last
    // connection or turned its dial away is dialled once the reservation is in, with it in the
    // first flight: a dial without one would wait like a newcomer's in the flood it is under.
    const bool connected = connected_to(buyer, host);
    const bool ticket_first = !connected && dial_with_ticket_first(buyer, host);
    std::expected<Signed, std::string> reservation = std::unexpected(std::string());
    std::expected<HostConnection, std::string> connection = std::unexpected(std::string("not dialled"));
    if (connected) {
      connection = host_connection(call.mesh, provider);
      reservation = reserve_here();
    } else if (ticket_first) {
      reservation = reserve_here();
      if (reservation) {
        util::logf("MESH", "Anbieter schloss die letzte Verbindung – Wählen mit Reservierung");
        connection = host_connection(call.mesh, provider, reservation_ticket(*reservation));
        if (connection) dialled_with_ticket(buyer, host);
      }
    } else {
      auto reserving = util::run_blocking("mesh reserve", reserve_here);
      connection = host_connection(call.mesh, provider);
      reservation = reserving.get();
      // Turned away while the cloud reserved (a host's pool of unproven connections full of a
      // flood of fresh keys): dialled once more with the reservation in the first flight, which
      // the host keeps a place for. A host that did not answer at all is not waited for twice.
      if (!connection && reservation && connection.error() != "connect: timeout") {
        util::logf("MESH", "Anbieter nicht erreichbar: {} – erneut mit Reservierung", connection.error());
        connection = host_connection(call.mesh, provider, reservation_ticket(*reservation));
        if (!connection) note_closed_by_host(buyer, host);
      }
    }
    // A host not dialled for want of a reservation leaves only the refusal to say, below.
    if (!connection && (reservation || !ticket_first)) {
      util::logf("MESH", "Anbieter nicht erreichbar: {}", connection.error());
      defer(buyer, host);
      if (reservation) give_back_later(buyer, call.access, reservation->body.id);
      continue;
    }
    const auto let_connection_go = [&](std::string_view reason) {
      if (!connection) return;
      const quic::Connection unused = connection->connection;
      connection->hold = ConnectionHold();
      release_connection(buyer, host, unused, reason);
    };
    if (!reservation) {
      const std::string& why = reservation.error();
      if (why == "too_many" || why == "device_unknown" || why == "credit_exhausted") {
        let_connection_go("no reservation");
        return std::unexpected(why);
      }
      util::logf("MESH", "Keine Reservierung für diesen Anbieter: {}", why);
      let_connection_go("no reservation");
      defer(buyer, host);
      continue;
    }
    // A new connection shows its reservation within a few seconds or the host closes it (and a
    // flood may push it out before): one that a slow cloud let lapse is dialled again, now with the
    // reservation in its first flight.
    if (connection->connection.closed()) {
      connection->hold = ConnectionHold();
      connection = host_connection(call.mesh, provider, reservation_ticket(*reservation));
      if (!connection) {
        util::logf("MESH", "Anbieter nicht erreichbar: {}", connection.error());
        defer(buyer, host);
        give_back_later(buyer, call.access, reservation->body.id);
        continue;
      }
    }
    call.found_at[host] = provider;
    return Found{host, connection->connection, std::move(*reservation), std::move(connection->hold),
                 request_limit(provider), on_probation};
  }
  // Every host left was one that stopped answering and did not answer through its relay either.
  if ((!relay_only.empty() || !direct_look.empty()) && stopped_words) return std::unexpected(*stopped_words);
  return std::unexpected(std::string("no host reachable"));
}

// Whether the host closed the chat's connection as busy: it pushed the connection out of its pool
// of connections that have shown no reservation yet (a flood of fresh keys filled it) before the
// chat's reservation reached it. Before the handshake's end such a close comes as QUIC's
// application error.
bool closed_as_busy(BuyerState& buyer, const std::string& chat) {
  constexpr std::uint64_t kApplicationError = 0x0c;
  std::optional<quic::CloseInfo> info;
  {
    std::lock_guard lock(buyer.chats_lock);
    auto found = buyer.chats.find(chat);
    if (found == buyer.chats.end()) return false;
    info = found->second.connection.close_info();
  }
  if (!info || !info->by_peer) return false;
  return info->application ? info->code == quic::busy_code : info->code == kApplicationError;
}

// The chat's host, found in this call, dialled again with the chat's reservation in the first
// flight (which the host keeps a place for from that flight on); the chat's record takes the new
// connection. False when the host is not one this call found or did not answer.
bool redial_with_reservation(Call& call, const std::string& chat) {
  BuyerState& buyer = call.mesh->buyer;
  std::string host;
  Signed reservation;
  {
    std::lock_guard lock(buyer.chats_lock);
    auto found = buyer.chats.find(chat);
    if (found == buyer.chats.end()) return false;
    host = found->second.host;
    reservation = found->second.reservation;
  }
  auto provider = call.found_at.find(host);
  if (provider == call.found_at.end()) return false;
  util::logf("MESH", "Verbindung vom Anbieter geschlossen (ausgelastet) – erneut mit Reservierung");
  auto connection = host_connection(call.mesh, provider->second, reservation_ticket(reservation));
  if (!connection) {
    util::logf("MESH", "Anbieter nicht erreichbar: {}", connection.error());
    return false;
  }
  std::lock_guard lock(buyer.chats_lock);
  auto found = buyer.chats.find(chat);
  if (found == buyer.chats.end()) return false;
  found->second.connection = connection->connection;
  return true;
}

// A new reservation at the chat's host in place of the used-up one, which is given back once
// the chats' lock is released: no other chat waits on this one's cloud calls.
std::expected<void, std::string> top_up(Call& call, const std::string& chat) {
  BuyerState& buyer = call.mesh->buyer;
  std::string host;
  {
    std::lock_guard lock(buyer.chats_lock);
    if (auto found = buyer.chats.find(chat); found != buyer.chats.end()) host = found->second.host;
  }
  auto fresh = reserve(*call.mesh, call.access, call.model, host, call.estimate());
  if (!fresh) return std::unexpected(fresh.error());
  std::string old_id;
  {
    std::lock_guard lock(buyer.chats_lock);
    auto found = buyer.chats.find(chat);
    if (found == buyer.chats.end()) return {};
    old_id = found->second.reservation.body.id;
    found->second.reservation = std::move(*fresh);
    found->second.last_receipt = zero_receipt(found->second.reservation.body.id);
    found->second.last_receipt.chat = chat;
  }
  upload_receipts(buyer);
  (void)cloud_post_json(call.access, "/api/mesh/release", {{"reservation", old_id}});
  return {};
}

// Records that left the chats' table: given back (receipts first) on the background worker, so
// the call that let them go and every other chat go on at once.
void let_go_later(const std::shared_ptr<Mesh>& mesh, std::vector<BuyerChat> gone, const CloudAccess& access) {
  if (gone.empty()) return;
  auto shared = std::make_shared<std::vector<BuyerChat>>(std::move(gone));
  const bool queued = mesh->buyer.later([mesh, shared, access] {
    for (auto& chat : *shared) let_go(std::move(chat), mesh->buyer, access);
  });
  // A full queue: the connections still close now; the cloud lets the reservations expire.
  if (!queued)
    for (auto& chat : *shared) release_connection(mesh->buyer, chat.host, chat.connection, "released");
}

// Puts a new record in the table. The record it replaces and, when the table is full, the one
// unused the longest (never the current chat) come back to be let go.
std::vector<BuyerChat> store_chat(BuyerState& buyer, const std::string& chat, BuyerChat record) {
  std::vector<BuyerChat> gone;
  std::lock_guard lock(buyer.chats_lock);
  if (auto old = buyer.chats.find(chat); old != buyer.chats.end()) {
    gone.push_back(std::move(old->second));
    buyer.chats.erase(old);
  }
  while (buyer.chats.size() >= kMostOpenChats) {
    // A chat whose turn is running goes last: its turn keeps its connection either way.
    auto oldest = std::min_element(buyer.chats.begin(), buyer.chats.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.turns > 0, a.second.last_used) < std::pair(b.second.turns > 0, b.second.last_used);
    });
    gone.push_back(std::move(oldest->second));
    buyer.chats.erase(oldest);
  }
  buyer.chats.emplace(chat, std::move(record));
  return gone;
}

// An idle mesh chat of `model` for a call outside a program conversation, taken out of the idle
// ones: preferably the one whose host holds the beginning of `messages`, else the one used last.
// None when there is none whose connection is open and whose reservation has time left.
std::optional<std::string> take_idle_own_chat(BuyerState& buyer, const std::string& model,
                                              const std::vector<json::Json>& messages) {
  const auto now = fingerprints_of(messages);
  const std::int64_t unix_now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(buyer.chats_lock);
  std::optional<std::string> best;
  bool best_continues = false;
  Clock::time_point best_used{};
  for (auto it = buyer.idle_own_chats.begin(); it != buyer.idle_own_chats.end();) {
    auto found = buyer.chats.find(*it);
    if (found == buyer.chats.end()) {
      it = buyer.idle_own_chats.erase(it);  // gone meanwhile
      continue;
    }
    const BuyerChat& c = found->second;
    if (c.model == model && !c.connection.closed() && c.reservation.body.expires > unix_now) {
      const bool continues = holds_prefix(c.fingerprints, now);
      if (!best || (continues && !best_continues) || (continues == best_continues && c.last_used > best_used)) {
        best = *it;
        best_continues = continues;
        best_used = c.last_used;
      }
    }
    ++it;
  }
  if (best) buyer.idle_own_chats.erase(*best);
  return best;
}

}  // namespace

ChatIds& chat_ids() {
  static ChatIds ids;
  return ids;
}

std::expected<Signed, std::string> reserve(Mesh& mesh, const CloudAccess& access, const std::string& model,
                                           const std::string& host, std::uint64_t prompt_estimate) {
  nlohmann::json body = {{"buyer", mesh.node_id}, {"host", host}, {"model", model}, {"prompt", prompt_estimate}};
  auto answer = cloud_post_json(access, "/api/mesh/reserve", body);
  if (!answer) return std::unexpected(answer.error());
  nlohmann::json member = answer->is_object() && answer->contains("reservation") ? (*answer)["reservation"] : nlohmann::json();
  auto reservation = signed_reservation_from_value(member);
  if (!reservation) return std::unexpected(reservation.error());
  auto registered = registration(mesh);
  const std::string expected_key = registered ? registered->server_key : std::string();
  if (!verify_signed(*reservation, expected_key) || reservation->body.buyer != mesh.node_id ||
      reservation->body.host != host)
    return std::unexpected(std::string("reservation not from VELK"));
  return reservation;
}

std::expected<Purchase, std::string> complete(const std::shared_ptr<Mesh>& mesh, const std::string& model,
                                              const std::vector<json::Json>& messages, const json::Json& params,
                                              const std::optional<std::string>& conversation, const Streaming& streaming) {
  BuyerState& buyer = mesh->buyer;
  auto env = buyer.app();
  if (!env) return std::unexpected(std::string("mesh not started"));
  const settings::AppSettings settings = env->settings();
  if (!settings.mesh_use) return std::unexpected(std::string("shared network is off"));
  auto access = env->cloud_access();
  if (!access) return std::unexpected(std::string("not signed in"));
  if (auto registered = node_start(*mesh, *access); !registered) return std::unexpected(registered.error());

  // A call outside a chat's or code session's run (the local API) has a mesh chat no other call
  // uses meanwhile: one an earlier call left idle, with its reservation and connection, or a new
  // one. Two callers with the same opening never share a host chat at once.
  const bool own = !conversation;
  std::string chat;
  if (own) chat = take_idle_own_chat(buyer, model, messages).value_or(chat_id(model, messages, new_conversation_part()));
  else chat = chat_ids().id_for(model, messages, *conversation);
  if (conversation) {
    std::lock_guard lock(buyer.program_chats_lock);
    buyer.program_chats[*conversation].insert(chat);
  }
  // The model's tokenizer is made ready before the call lock, and once per model on the call's
  // path: after that the list is refreshed by the background worker, so an open chat's turn
  // never waits on the cloud for it.
  if (buyer.tokenizers) {
    const tokens::CloudAddress cloud{access->base, access->headers};
    if (!buyer.tokenizers->attempted(model))
      (void)buyer.tokenizers->prepare(model, cloud);
    else if (buyer.tokenizers->refresh_due(model))
      (void)buyer.later([tokenizers = buyer.tokenizers, model, cloud] { (void)tokenizers->prepare(model, cloud); });
  }
  std::shared_ptr<std::mutex> call_lock = std::make_shared<std::mutex>();
  if (!own) {
    std::lock_guard lock(buyer.chat_locks_lock);
    auto& slot = buyer.chat_locks[chat];
    if (!slot) slot = std::make_shared<std::mutex>();
    call_lock = slot;
  }
  std::lock_guard one_at_a_time(*call_lock);
  // Such a chat waits for the next call when this one ends: its reservation and connection stay
  // until the idle sweep gives them back.
  struct OwnEnd {
    BuyerState& buyer;
    const std::string& chat;
    bool own;
    ~OwnEnd() {
      if (!own) return;
      std::lock_guard lock(buyer.chats_lock);
      if (buyer.chats.contains(chat)) buyer.idle_own_chats.insert(chat);
    }
  } own_end{buyer, chat, own};

  // Text already passed on must be taken back before another turn answers in its place.
  bool text_sent = false;
  const TextSink on_text = [&](const std::string& piece) {
    if (!streaming.on_text) return;
    text_sent = true;
    streaming.on_text(piece);
  };
  const auto may_start_over = [&] {
    if (!text_sent) return true;
    if (!streaming.may_restart || !streaming.may_restart()) return false;
    text_sent = false;
    return true;
  };

  // Pictures for a model whose offer says it does not see them are said so before anything is
  // reserved: a host would answer without them.
  if (prompt_size(messages).pictures > 0) {
    const auto offers = fetch_prices(*mesh);
    auto offer = std::ranges::find_if(offers, [&](const MeshModel& m) { return m.id == model; });
    if (offer != offers.end() && !offer->vision) return std::unexpected(no_pictures(model));
    if (!pictures_open(messages)) return std::unexpected(std::string("bad_picture: a picture of the request does not open"));
  }

  Call call{mesh, *access, model, messages, settings.mesh_verified_only, chat_bytes(messages) + kFrameSlack, {}, {}};
  // A request larger than any frame is said so before any host is chosen or reserved; one larger
  // than what the offered hosts announce, once their list is in. The caller may take another route.
  if (call.size > kMaxFrameBody) return std::unexpected(too_large(call.size, kMaxFrameBody));
  // Why a host that was there turned the call away ("busy"): said rather than "nobody offers the
  // model" when no other host answers either.
  std::string refused;
  int resends = 0;
  int top_ups = 0;
  int redials = 0;
  for (;;) {
    bool reusable = false;
    {
      std::lock_guard lock(buyer.chats_lock);
      auto found = buyer.chats.find(chat);
      // A chat whose host takes less than the request (its history grew) moves to one that takes it.
      reusable = found != buyer.chats.end() && found->second.model == model && !found->second.connection.closed() &&
                 found->second.request_bytes >= call.size;
    }
    if (!reusable) {
      if (call.taken.size() >= kMostHosts)
        return std::unexpected(refused.empty() ? std::string("no host answered") : refused);
      auto found = find_host(call);
      if (!found) return std::unexpected(refused.empty() ? found.error() : refused);
      call.taken.push_back(found->host);
      BuyerChat record{found->host, found->connection, found->reservation, zero_receipt(found->reservation.body.id),
                       {}, model, Clock::now(), found->request_bytes};
      record.on_probation = found->on_probation;
      let_go_later(mesh, store_chat(buyer, chat, std::move(record)), *access);
    }
    std::string host_now;
    {
      std::lock_guard lock(buyer.chats_lock);
      if (auto found = buyer.chats.find(chat); found != buyer.chats.end()) host_now = found->second.host;
    }
    auto turn = stream_chat(mesh, chat, messages, params, on_text);
    if (turn) return Purchase{std::move(turn->text), turn->cost};
    // A host that signed off during the turn closed its connection: the turn ends with its leaving,
    // not with the closed connection.
    std::optional<std::string> left;
    {
      std::lock_guard lock(buyer.deferred_lock);
      if (auto it = buyer.stopped.find(host_now); it != buyer.stopped.end() && it->second.reason.starts_with(kHostLeft))
        left = it->second.reason;
    }
    // A host that pushed the chat's new connection out before its reservation came is no host to
    // leave: the chat dials it again with the reservation in the first flight.
    if (turn.error().kind == StreamError::Kind::failed && redials < kMostRedials && closed_as_busy(buyer, chat) &&
        may_start_over()) {
      ++redials;
      if (redial_with_reservation(call, chat)) continue;
    }
    std::string reason;
    if (turn.error().kind == StreamError::Kind::unknown) {
      if (resends < kMostResends) {
        ++resends;
        std::lock_guard lock(buyer.chats_lock);
        if (auto found = buyer.chats.find(chat); found != buyer.chats.end()) found->second.fingerprints.clear();
        continue;
      }
      reason = "host lost the chat";
    } else if (turn.error().kind == StreamError::Kind::reservation_low) {
      if (top_ups < kMostTopUps) {
        ++top_ups;
        if (auto topped = top_up(call, chat); !topped) return std::unexpected(topped.error());
        continue;
      }
      reason = "reservation";
    } else {
      reason = left.value_or(turn.error().text);
    }
    // A host that stopped answering is no host to come back to: nothing of the turn is paid, its
    // reservation is given back now rather than at the idle sweep, and it is not dialled again
    // while set aside.
    const bool stopped_answering = reason.starts_with(kHostGone) || reason.starts_with(kHostSilent);
    // The chat leaves its host: the record goes, its reservation is given back, and the host is
    // set aside unless it only refused.
    const auto leave_host = [&](bool set_aside) {
      std::optional<BuyerChat> gone;
      {
        std::lock_guard lock(buyer.chats_lock);
        auto found = buyer.chats.find(chat);
        if (found != buyer.chats.end()) {
          gone = std::move(found->second);
          buyer.chats.erase(found);
        }
      }
      if (!gone) return;
      if (set_aside) defer(buyer, gone->host);
      // Set aside whichever path the chat used; one whose direct path fell silent gets a look
      // through its relay first.
      if (stopped_answering) {
        std::vector<std::string> addrs;
        if (auto at = call.found_at.find(gone->host); at != call.found_at.end()) addrs = at->second.addrs;
        std::lock_guard lock(buyer.deferred_lock);
        buyer.stopped[gone->host] = {model, reason, Clock::now(), relay_may_reach(*call.mesh, gone->connection),
                                     std::move(addrs), reason.starts_with(kHostSilent)};
      }
      std::vector<BuyerChat> list;
      list.push_back(std::move(*gone));
      let_go_later(mesh, std::move(list), *access);
    };
    // The answer so far was shown and cannot be taken back: the call ends with its error rather
    // than another host answering on top of it. A picture that does not open opens on no host.
    if (!may_start_over() || reason.starts_with("bad_picture")) {
      if (stopped_answering) {
        util::logf("MESH", "Anbieter verlassen: {}", reason);
        leave_host(true);
        look_through_relay_later(call, host_now);
      }
      return std::unexpected(left ? *left : turn.error().text);
    }
    // A host that answered "busy", "too large" or "no pictures" is a good host: it is not set
    // aside. The call tries another host (one that announces a larger limit, for "too large") and,
    // when none answers, ends with what this one said.
    const bool host_refused =
        reason.starts_with("busy") || reason.starts_with("too_large") || reason.starts_with("no_pictures");
    if (host_refused) refused = reason;
    util::logf("MESH", "Anbieter gewechselt: {}", reason);
    leave_host(!host_refused);
  }
}

}  // namespace velk::mesh::buyer
