#include "heartbeats/scheduler.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "heartbeats/store.hpp"
#include "util/log.hpp"

namespace velk::heartbeats {

Clock system_clock() {
  Clock c;
  c.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.steady_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  c.sleep = [](std::chrono::milliseconds period, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
  };
  return c;
}

bool cloud_allows(const std::optional<CloudStatus>& status) {
  if (!status) return true;
  if (status->logged_in && status->enabled && !status->leader) return status->plan == "free";
  return true;
}

std::optional<Heartbeat> Scheduler::tick() {
  // A list damaged by another hand is told within a tick, not only at its next change or sync.
  env_.store->look();
  if (env_.agent_busy && env_.agent_busy()) return std::nullopt;
  if (env_.cloud && !cloud_allows(env_.cloud())) {
    // Said once a hold, so the log tells why a due heartbeat does not run on this computer.
    if (!cloud_held_) {
      if (auto due = env_.store->due(env_.clock.now_ms())) {
        util::logf("HEARTBEATS", "Heartbeat {} wartet: auf diesem Plan laufen Heartbeats nur auf dem führenden Gerät",
                   due->id);
        cloud_held_ = true;
      }
    }
    return std::nullopt;
  }
  cloud_held_ = false;
  const std::int64_t now = env_.clock.now_ms();
  // A clock set back would otherwise keep interval heartbeats waiting the size of the jump.
  env_.store->follow_clock(now);
  auto due = env_.store->due(now);
  if (!due) return std::nullopt;
  const std::int64_t moment = env_.clock.steady_ms();
  if (last_ && last_->first == due->id) {
    const std::int64_t since = moment - last_->second;
    if (since < 0 || since < env_.repeat_guard.count()) return std::nullopt;
  }
  last_ = std::make_pair(due->id, moment);
  if (env_.emit) env_.emit(nlohmann::json{{"kind", "due"}, {"heartbeat", heartbeat_to_value(*due)}});
  if (env_.on_due) env_.on_due(*due);
  return due;
}

void Scheduler::run(std::stop_token stop) {
  while (env_.clock.sleep(env_.period, stop)) tick();
}

}  // namespace velk::heartbeats
