#pragma once
// The node's background work: following the cloud login (register after sign-in or a change of
// login, forget the registration at sign-out) and the buyer's idle sweep, which gives back the
// reservations of mesh chats nobody has used for a while.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/node/node.hpp"

namespace velk::mesh {

// The periods of the node's tasks; the defaults are the real values.
struct NodeTaskOptions {
  // The idle sweep's two clocks; a test build may shorten them.
  std::chrono::milliseconds sweep_period = test_period("VELK_MESH_SWEEP_MS", std::chrono::milliseconds(60'000));
  std::chrono::milliseconds idle = test_period("VELK_MESH_IDLE_MS", std::chrono::milliseconds(600'000));  // a chat unused this long is given back
  std::chrono::milliseconds login_check{2'000};  // how often the login is looked at
  std::chrono::milliseconds retry_after{300'000};  // a failed registration of the same login
  std::chrono::milliseconds host_period{10'000};    // the host's offer loop
  std::chrono::milliseconds host_idle{600'000};     // a host's chat state unused this long is dropped
};

namespace buyer {

struct RemovedChat {
  std::string id;
  BuyerChat chat;
};

// Removes the chats last used `idle` or longer before `now` (in id order) whose turn is not
// running, and drops the call locks of chats that are gone and that nobody holds.
std::vector<RemovedChat> sweep_idle_chats(BuyerState& buyer, Clock::time_point now, std::chrono::milliseconds idle);

// Sends the countersigned receipts to the cloud; on failure or signed out they go back to the
// list, after whatever arrived meanwhile.
void upload_receipts(BuyerState& buyer);

// Gives a chat's reservation back (its receipts uploaded first); answers and failures are
// ignored.
void release(BuyerChat chat, BuyerState& buyer, const CloudAccess& access);

// Closes `connection` to `host` (code 0 and `reason`) unless a chat still uses it, a turn reads it
// or a call holds it to set up a chat on it; a closed one leaves the host's place among the shared connections.
void release_connection(BuyerState& buyer, const std::string& host, const quic::Connection& connection,
                        std::string_view reason);

// One pass of the sweep: removes idle chats and, while signed in, releases them in order.
void idle_sweep_once(Mesh& mesh, Clock::time_point now, std::chrono::milliseconds idle);

}  // namespace buyer

// What the login watch remembers between looks: a registration that failed, for which login.
struct LoginWatch {
  std::string failed_for;
  Clock::time_point failed_at{};
};

// One look at the login: signed out forgets the registration; signed in with buying or sharing
// switched on registers unless this login is registered (or failed less than `retry_after` ago).
void follow_login(Mesh& mesh, const HostEnv& env, LoginWatch& watch, Clock::time_point now,
                  std::chrono::milliseconds retry_after);

// Called once at start: stores `env` in the buyer's cell and starts the login watch, the idle
// sweep (the buyer's chats, and the host's chat states and expired bindings) and the host's offer
// loop on the task pool. A later call changes nothing.
void start_node_task(const std::shared_ptr<Mesh>& mesh, std::shared_ptr<HostEnv> env, NodeTaskOptions options = {});

}  // namespace velk::mesh
