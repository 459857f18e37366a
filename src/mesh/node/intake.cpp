/*
 * Counts what buyers' streams hold and hands out leases that give their share back when they are
 * destroyed. Intake, Place and Bytes share one IntakeState, and its mutex guards all the counts.
 * Places are granted or refused at once, while take_bytes() can wait until enough bytes come back.
 * A lease with a null state holds nothing, which is how an empty, moved-from or returned lease is
 * told apart.
 */
#include "mesh/node/intake.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace velk::mesh {

// Owned jointly by the Intake and its leases, so a lease that outlives the Intake still has counts
// and a mutex to give back to.
struct IntakeState {
  explicit IntakeState(IntakeLimits l) : limits(l) {}
  const IntakeLimits limits;
  mutable std::mutex mutex;
  // Signalled when bytes come back; places have no waiters.
  std::condition_variable freed;
  std::map<std::string, std::size_t> nodes;         // node id -> streams
  std::map<std::string, std::size_t> reservations;  // reservation id -> streams
  std::map<std::string, std::uint64_t> node_bytes;  // node id -> request bytes
  std::uint64_t all_bytes = 0;
};

Intake::Intake(IntakeLimits limits) : state_(std::make_shared<IntakeState>(limits)) {}

const IntakeLimits& Intake::limits() const { return state_->limits; }

Intake::Place::Place(std::shared_ptr<IntakeState> state, bool node, std::string key)
    : state_(std::move(state)), node_(node), key_(std::move(key)) {}

// Moving the pointer leaves `other` with a null state, so its destructor gives nothing back and
// the place is counted once.
Intake::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), node_(other.node_), key_(std::move(other.key_)) {}

Intake::Place& Intake::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first; otherwise its count would stay taken for good.
    give_back();
    state_ = std::move(other.state_);
    node_ = other.node_;
    key_ = std::move(other.key_);
  }
  return *this;
}

Intake::Place::~Place() { give_back(); }

void Intake::Place::give_back() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    auto& counts = node_ ? state_->nodes : state_->reservations;
    // An entry that reaches zero is erased, so the map holds only ids with streams in flight and
    // does not grow with every id seen.
    if (auto it = counts.find(key_); it != counts.end() && --it->second == 0) counts.erase(it);
  }
  state_.reset();
}

Intake::Place Intake::node_place(const std::string& node) {
  std::lock_guard lock(state_->mutex);
  auto& n = state_->nodes[node];
  if (n >= state_->limits.per_node) {
    // The lookup above creates a missing entry. With a limit of zero the place is refused at once,
    // and that new entry must not stay behind.
    if (n == 0) state_->nodes.erase(node);
    return {};
  }
  ++n;
  return Place(state_, true, node);
}

Intake::Place Intake::reservation_place(const std::string& reservation) {
  std::lock_guard lock(state_->mutex);
  auto& n = state_->reservations[reservation];
  if (n >= state_->limits.per_reservation) {
    if (n == 0) state_->reservations.erase(reservation);
    return {};
  }
  ++n;
  return Place(state_, false, reservation);
}

Intake::Bytes::Bytes(std::shared_ptr<IntakeState> state, std::string node, std::uint64_t size)
    : state_(std::move(state)), node_(std::move(node)), size_(size) {}

Intake::Bytes::Bytes(Bytes&& other) noexcept
    : state_(std::move(other.state_)), node_(std::move(other.node_)), size_(other.size_) {}

Intake::Bytes& Intake::Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
    size_ = other.size_;
  }
  return *this;
}

Intake::Bytes::~Bytes() { give_back(); }

void Intake::Bytes::give_back() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->node_bytes.find(node_); it != state_->node_bytes.end()) {
      // The subtraction is capped at what is held, as an unsigned count would wrap round to a huge
      // number.
      it->second -= std::min(it->second, size_);
      if (it->second == 0) state_->node_bytes.erase(it);
    }
    state_->all_bytes -= std::min(state_->all_bytes, size_);
  }
  // Wakes all waiters, since they want different sizes for different nodes and a single one woken
  // might still not fit. This comes before the reset, which may destroy the state together with
  // the condition variable.
  state_->freed.notify_all();
  state_.reset();
}

std::expected<Intake::Bytes, Intake::Refusal> Intake::take_bytes(const std::string& node, std::uint64_t size,
                                                                 std::chrono::steady_clock::time_point deadline) {
  IntakeState& s = *state_;
  // Waiting could never help such a request, so it is refused before the lock is taken.
  if (size > s.limits.node_bytes || size > s.limits.all_bytes) return std::unexpected(Refusal::too_large);
  std::unique_lock lock(s.mutex);
  const auto fits = [&] {
    // Looked up afresh on each check: while the lock is released in the wait, the node's entry can
    // be erased or created.
    auto held = s.node_bytes.find(node);
    const std::uint64_t of_node = held == s.node_bytes.end() ? 0 : held->second;
    return of_node + size <= s.limits.node_bytes && s.all_bytes + size <= s.limits.all_bytes;
  };
  // The condition is checked before any waiting, so a deadline already past still succeeds when
  // there is room. Waiters have no order among themselves: a small request can get in before a
  // larger, older one.
  if (!s.freed.wait_until(lock, deadline, fits)) return std::unexpected(Refusal::no_room);
  s.node_bytes[node] += size;
  s.all_bytes += size;
  return Bytes(state_, node, size);
}

std::uint64_t Intake::node_bytes(const std::string& node) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->node_bytes.find(node);
  return it == state_->node_bytes.end() ? 0 : it->second;
}

std::uint64_t Intake::all_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->all_bytes;
}

}  // namespace velk::mesh
