#pragma once
// What a host lets buyers' streams hold at once: places for streams in flight (per node, per
// reservation) and the bytes of requests it is taking in (per node and in all). A valid
// reservation buys one buyer's share of the host, never all of it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velk::mesh {

// The largest request a host takes from one node at once: a buyer checks its request against it
// before it chooses a host, as no host would take a larger one.
inline constexpr std::uint64_t kHostRequestBytes = 3u << 20;

struct IntakeLimits {
  std::size_t per_node = 8;             // streams of one node queued or served at once
  std::size_t per_reservation = 2;      // of those, under one reservation
  // Request bytes being taken in, of one node and of all: a few megabytes, so that a peer that
  // never finishes its requests holds a small share of the host's memory at most (a request of
  // text is far smaller; a larger picture is refused).
  std::uint64_t node_bytes = kHostRequestBytes;
  std::uint64_t all_bytes = 16u << 20;
  // The largest single request taken: what the host announces to buyers.
  std::uint64_t request_bytes() const { return node_bytes < all_bytes ? node_bytes : all_bytes; }
};

struct IntakeState;

class Intake {
 public:
  explicit Intake(IntakeLimits limits = {});

  // A place held while it lives; false when none was given.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Intake;
    Place(std::shared_ptr<IntakeState> state, bool node, std::string key);
    void give_back();
    std::shared_ptr<IntakeState> state_;
    bool node_ = true;  // a node's place, else a reservation's
    std::string key_;
  };

  // A place for one stream of `node`, or none while the node holds all of its own.
  Place node_place(const std::string& node);
  // A place for one stream under `reservation`, or none while it holds all of its own.
  Place reservation_place(const std::string& reservation);

  // Request bytes held while the lease lives.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    ~Bytes();
    std::uint64_t size() const { return size_; }

   private:
    friend class Intake;
    Bytes(std::shared_ptr<IntakeState> state, std::string node, std::uint64_t size);
    void give_back();
    std::shared_ptr<IntakeState> state_;
    std::string node_;
    std::uint64_t size_ = 0;
  };
  enum class Refusal { too_large, no_room };
  // `size` bytes of a request of `node`: at once when they fit, else as soon as they do before
  // `deadline`. too_large, at once, when they could never fit; no_room when the deadline came.
  std::expected<Bytes, Refusal> take_bytes(const std::string& node, std::uint64_t size,
                                           std::chrono::steady_clock::time_point deadline);

  const IntakeLimits& limits() const;
  // Request bytes held now by one node, and by all.
  std::uint64_t node_bytes(const std::string& node) const;
  std::uint64_t all_bytes() const;

 private:
  std::shared_ptr<IntakeState> state_;
};

}  // namespace velk::mesh
