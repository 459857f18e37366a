// Dialling a node: its direct addresses side by side, then its relay's tunnel addresses one
// after the other.
#include <algorithm>

#include "mesh/quic/core.hpp"

namespace velk::mesh::quic {

using detail::ConnHandle;
using detail::ConnState;
using detail::Phase;

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::expected<Connection, std::string> Endpoint::connect(const NodeKey& peer,
                                                         const std::vector<SocketAddress>& candidates,
                                                         std::chrono::milliseconds limit, std::string_view ticket) {
  if (ticket.size() > kMaxTicket) return std::unexpected("connect: ticket too large");
  const auto deadline = Clock::now() + limit;
  std::string failure;  // the last failure other than silence
  std::vector<SocketAddress> direct, relayed;
  for (auto const& candidate : candidates) {
    SocketAddress remote = candidate;
    if (is_tunnel_address(candidate)) {
      relayed.push_back(candidate);
      continue;
    }
    if (core_->local.family() == AF_INET6) {
      remote = to_ipv6(candidate);
    } else if (candidate.family() != core_->local.family()) {
      failure = format_socket_address(candidate) + ": not reachable from an IPv4 endpoint";
      continue;
    }
    direct.push_back(remote);
  }

  auto lock = core_->caller_lock();
  if (core_->closing) return std::unexpected("connect: the endpoint is closed");
  const auto handed_out = [&](const std::shared_ptr<ConnState>& c) {
    Connection out;
    out.handle_ = std::shared_ptr<ConnHandle>(new ConnHandle{core_, c});
    c->handle = out.handle_;
    return out;
  };
  // The attempts of one phase run side by side; the first that is established wins and the
  // others are dropped.
  const auto race = [&](const std::vector<SocketAddress>& remotes,
                        Clock::time_point phase_end) -> std::optional<Connection> {
    std::vector<std::shared_ptr<ConnState>> attempts;
    for (const auto& remote : remotes) {
      std::string error;
      // Only the node dialled reads the ticket; each attempt carries a box of its own.
      auto c = core_->new_client(peer, remote, error, ticket);
      if (!c) {
        failure = error;
        continue;
      }
      attempts.push_back(std::move(c));
    }
    if (attempts.empty()) return std::nullopt;
    core_->wake();
    std::shared_ptr<ConnState> winner;
    core_->changed.wait_until(lock, phase_end, [&] {
      bool open = false;
      for (auto& c : attempts) {
        if (c->phase == Phase::established) {
          winner = c;
          return true;
        }
        if (c->phase == Phase::handshaking) open = true;
      }
      return !open || core_->closing;
    });
    for (auto& c : attempts) {
      if (c == winner) continue;
      if (c->phase == Phase::handshaking && winner) {
        // The host may have finished its side already: it is told, not left to time out.
        core_->close_connection(*c, 0, "");
      } else if (c->phase == Phase::handshaking) {
        core_->end_connection(*c, CloseInfo{false, false, 0, {}, "timeout"});
      } else if (c->phase == Phase::established) {
        core_->close_connection(*c, 0, "");
      } else if (c->close.text != "timeout") {
        failure = c->close.text;
      }
    }
    if (!winner) return std::nullopt;
    return handed_out(winner);
  };

  if (!direct.empty()) {
    const auto phase_end = std::min({deadline, Clock::now() + core_->timeouts.handshake,
                                     Clock::now() + (relayed.empty() ? limit : core_->timeouts.direct)});
    if (auto c = race(direct, phase_end)) return std::move(*c);
  }
  for (const auto& remote : relayed) {
    const auto now = Clock::now();
    if (now >= deadline || core_->closing) break;
    if (auto c = race({remote}, std::min(deadline, now + core_->timeouts.handshake))) return std::move(*c);
  }
  if (failure.empty()) return std::unexpected("connect: timeout");
  return std::unexpected("connect: " + failure);
}

}  // namespace velk::mesh::quic
