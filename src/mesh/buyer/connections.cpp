/*
 * Gives the calls to one host a shared connection and counts who holds it. host_connection finds
 * or makes the host's place, raises its count, and then returns the open connection or dials under
 * that place's own dial lock. connections_lock guards the map, the counts, the stored connections
 * and the set of hosts to dial with a ticket first; it is not held while dialling. A
 * ConnectionHold gives its count back when it is destroyed or assigned over.
 */
#include "mesh/buyer/connections.hpp"

#include "mesh/buyer/turn.hpp"

namespace velk::mesh::buyer {

ConnectionHold::ConnectionHold(BuyerState& buyer, std::string host, std::shared_ptr<BuyerState::SharedConnection> shared)
    : buyer_(&buyer), host_(std::move(host)), shared_(std::move(shared)) {}

ConnectionHold::ConnectionHold(ConnectionHold&& other) noexcept
    : buyer_(other.buyer_), host_(std::move(other.host_)), shared_(std::move(other.shared_)) {
  // With buyer_ null the source's let_go returns at once. Otherwise the count would drop twice,
  // and the temporary in host_connection's return would ask for connections_lock while that
  // function still has it.
  other.buyer_ = nullptr;
}

ConnectionHold& ConnectionHold::operator=(ConnectionHold&& other) noexcept {
  if (this != &other) {
    let_go();
    buyer_ = other.buyer_;
    host_ = std::move(other.host_);
    shared_ = std::move(other.shared_);
    other.buyer_ = nullptr;
  }
  return *this;
}

ConnectionHold::~ConnectionHold() { let_go(); }

void ConnectionHold::let_go() {
  if (!buyer_ || !shared_) return;
  std::lock_guard lock(buyer_->connections_lock);
  --shared_->holds;
  // A place whose connection never came, or has ended, goes with its last hold.
  if (shared_->holds == 0 && (!shared_->connection.valid() || shared_->connection.closed())) {
    // An open connection stays in the map at zero holds for the next call. The pointers are
    // compared so that another place under the same host is left alone.
    if (auto it = buyer_->connections.find(host_); it != buyer_->connections.end() && it->second == shared_)
      buyer_->connections.erase(it);
  }
  buyer_ = nullptr;
  shared_.reset();
}

bool closed_by_host(const quic::Connection& connection) {
  constexpr std::uint64_t kApplicationError = 0x0c;
  const auto info = connection.close_info();
  if (!info || !info->by_peer) return false;
  // Of the closes that are not the application's own, only this one QUIC code counts; the host's
  // other transport errors are no refusal.
  if (!info->application) return info->code == kApplicationError;
  return info->code == quic::busy_code || info->code == kNotOfferingCode;
}

void note_closed_by_host(BuyerState& buyer, const std::string& host) {
  std::lock_guard lock(buyer.connections_lock);
  buyer.ticket_first.insert(host);
}

bool dial_with_ticket_first(BuyerState& buyer, const std::string& host) {
  std::lock_guard lock(buyer.connections_lock);
  return buyer.ticket_first.contains(host);
}

void dialled_with_ticket(BuyerState& buyer, const std::string& host) {
  std::lock_guard lock(buyer.connections_lock);
  buyer.ticket_first.erase(host);
}

bool connected_to(BuyerState& buyer, const std::string& host) {
  std::lock_guard lock(buyer.connections_lock);
  auto it = buyer.connections.find(host);
  return it != buyer.connections.end() && it->second->connection.valid() && !it->second->connection.closed();
}

std::expected<HostConnection, std::string> host_connection(const std::shared_ptr<Mesh>& mesh, const Provider& provider,
                                                           std::string_view ticket, const DialWay& way) {
  BuyerState& buyer = mesh->buyer;
  const std::string& host = provider.endpoint;
  std::shared_ptr<BuyerState::SharedConnection> shared;
  {
    std::lock_guard lock(buyer.connections_lock);
    auto& slot = buyer.connections[host];
    if (!slot) slot = std::make_shared<BuyerState::SharedConnection>();
    shared = slot;
    ++shared->holds;
  }
  // Made right after the count went up, so every later way out gives it back; after a failed dial
  // the last hold also removes the empty place.
  ConnectionHold hold(buyer, host, shared);
  // One call dials; the others wait for its connection rather than open their own.
  std::lock_guard dialling(shared->dial);
  {
    std::lock_guard lock(buyer.connections_lock);
    if (shared->connection.valid() && !shared->connection.closed())
      return HostConnection{shared->connection, std::move(hold)};
  }
  auto dialled = connect(*mesh, provider, ticket, way);
  if (!dialled) return std::unexpected(dialled.error());
  {
    std::lock_guard lock(buyer.connections_lock);
    shared->connection = *dialled;
  }
  start_watch_host(mesh, *dialled, host);
  return HostConnection{*dialled, std::move(hold)};
}

}  // namespace velk::mesh::buyer
