#pragma once
// The heartbeat scheduler: one background loop that, ten seconds after each check, looks for the
// heartbeat whose next run has come and announces it ("heartbeat-event" {"kind": "due"}) and hands
// it to the runner. It announces nothing while the chat agent is busy or while the cloud rule
// holds (signed in, link on, not the leading device, a plan other than "free"), at most one
// heartbeat per check and the same heartbeat at most once a minute. The run's start moves the next
// run forward, so a heartbeat that fell due many times while the computer slept runs once and then
// keeps its schedule; the scheduler itself only pulls interval heartbeats back after the clock was
// set back (Store::follow_clock).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "heartbeats/record.hpp"

namespace velk::heartbeats {

class Store;

// The clocks and the wait of the loop; tests move time by hand.
struct Clock {
  std::function<std::int64_t()> now_ms;     // wall clock, epoch milliseconds
  std::function<std::int64_t()> steady_ms;  // monotonic, milliseconds
  // Waits `period` or until `stop` fires; false when stopped.
  std::function<bool(std::chrono::milliseconds period, std::stop_token stop)> sleep;
};
Clock system_clock();

// The cloud link's live status as far as the scheduler reads it.
struct CloudStatus {
  bool logged_in = false;
  bool enabled = false;
  bool leader = false;
  std::string plan;
};
// False while this computer is signed in with the link on, is not the leading device and the
// plan is not "free"; true in every other case (none: no cloud link).
bool cloud_allows(const std::optional<CloudStatus>& status);

struct SchedulerEnv {
  std::shared_ptr<Store> store;
  Clock clock = system_clock();
  std::function<bool()> agent_busy;                    // empty: never busy
  std::function<std::optional<CloudStatus>()> cloud;   // empty: no cloud link
  std::function<void(const nlohmann::json& payload)> emit;  // "heartbeat-event"
  std::function<void(const Heartbeat& heartbeat)> on_due;   // the runner; empty: announce only
  std::chrono::milliseconds period{10'000};
  std::chrono::milliseconds repeat_guard{60'000};
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerEnv env) : env_(std::move(env)) {}

  // One check (the loop's steps after the sleep); the heartbeat announced, or none.
  std::optional<Heartbeat> tick();
  // Sleeps and checks until `stop` fires.
  void run(std::stop_token stop);

 private:
  SchedulerEnv env_;
  std::optional<std::pair<std::string, std::int64_t>> last_;  // id and monotonic moment
  bool cloud_held_ = false;  // the cloud rule holds a due heartbeat back, and the log said so
};

}  // namespace velk::heartbeats
