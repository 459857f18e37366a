#pragma once
// The buyer's one connection to each host: every chat to a host runs its turns as streams of it,
// so a host counts one connection of this node however many chats are open with it.
#include <expected>
#include <memory>
#include <string>

#include "mesh/node/node.hpp"

namespace velk::mesh::buyer {

// A call's hold on a host's shared connection while it sets up a chat on it: the connection is
// not closed as unused while the hold lives.
class ConnectionHold {
 public:
  ConnectionHold() = default;
  ConnectionHold(BuyerState& buyer, std::string host, std::shared_ptr<BuyerState::SharedConnection> shared);
  ConnectionHold(ConnectionHold&& other) noexcept;
  ConnectionHold& operator=(ConnectionHold&& other) noexcept;
  ~ConnectionHold();

 private:
  void let_go();
  BuyerState* buyer_ = nullptr;
  std::string host_;
  std::shared_ptr<BuyerState::SharedConnection> shared_;
};

struct HostConnection {
  quic::Connection connection;
  ConnectionHold hold;
};

// Whether the host closed `connection` as one with no place: pushed out as busy (before the
// handshake's end that comes as QUIC's application error) or as it stopped offering.
bool closed_by_host(const quic::Connection& connection);

// The host closed this node's connection or turned its dial away: its next dial carries the
// reservation in the first flight.
void note_closed_by_host(BuyerState& buyer, const std::string& host);
// Whether the next dial of `host` waits for the reservation to carry it (noted above and not
// dialled with one since).
bool dial_with_ticket_first(BuyerState& buyer, const std::string& host);
// A dial with the reservation in its first flight got in.
void dialled_with_ticket(BuyerState& buyer, const std::string& host);

// Whether this node holds an open connection to `host`.
bool connected_to(BuyerState& buyer, const std::string& host);

// The connection the chats to `provider`'s host share: the open one, or one dialled now (by one
// call at a time, the others waiting for it), whose watcher for the host's "bye" is started. It
// comes held; the caller lets the hold go once a chat uses the connection or it gave up on it.
// A `ticket` goes in a new connection's first flight (node connect).
std::expected<HostConnection, std::string> host_connection(const std::shared_ptr<Mesh>& mesh, const Provider& provider,
                                                           std::string_view ticket = {}, const DialWay& way = {});

}  // namespace velk::mesh::buyer
