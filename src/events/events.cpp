/*
 * Hands each emitted event first to an optional mirror and then to the sink, with both held in one
 * process-wide state behind a mutex. Until a sink is set, events wait in a queue that set_sink
 * drains in order; after clear_sink they are dropped until the next set_sink. Faults of either
 * listener are caught and logged, so they do not reach the emitter.
 */
#include "events/events.hpp"
#include "events/mirror.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "util/log.hpp"

namespace velk::events {
namespace {

// Start-up events wait here until the window's sink exists. Bounded: when the window never
// comes, memory stays small and the oldest events give way.
constexpr std::size_t kMaxQueued = 1000;

struct State {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const Mirror> mirror;
  bool cleared = false;  // after clear_sink events are dropped, not queued
  std::deque<std::pair<std::string, nlohmann::json>> queue;
  bool overflow_logged = false;
};

State& state() {
  static State s;
  return s;
}

void deliver(const Sink& sink, const std::string& name, const nlohmann::json& payload) {
  try {
    sink(name, payload);
  } catch (const std::exception& e) {
    util::logf("EVENTS", "Zustellung von {} fehlgeschlagen: {}", name, e.what());
  } catch (...) {
    util::logf("EVENTS", "Zustellung von {} fehlgeschlagen", name);
  }
}

}  // namespace

void set_sink(Sink sink) {
  auto& s = state();
  auto shared = std::make_shared<const Sink>(std::move(sink));
  // The mutex is not recursive, so a sink must not call emit or the setters while it receives the
  // queue.
  std::lock_guard lock(s.mutex);
  // Delivered under the lock so that emits racing with the installation come after the queue.
  while (!s.queue.empty()) {
    auto [name, payload] = std::move(s.queue.front());
    s.queue.pop_front();
    deliver(*shared, name, payload);
  }
  s.sink = std::move(shared);
  s.cleared = false;
}

void clear_sink() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sink.reset();
  s.cleared = true;
  s.queue.clear();
}

void set_mirror(Mirror mirror) {
  auto& s = state();
  auto shared = mirror ? std::make_shared<const Mirror>(std::move(mirror)) : nullptr;
  std::lock_guard lock(s.mutex);
  s.mirror = std::move(shared);
}

void emit(std::string_view name, const nlohmann::json& payload) {
  auto& s = state();
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const Mirror> mirror;
  {
    std::lock_guard lock(s.mutex);
    // Copied out so the mirror runs without the lock; the shared pointer keeps it alive if
    // set_mirror replaces it meanwhile.
    mirror = s.mirror;
  }
  if (mirror) {
    try {
      (*mirror)(name, payload);
    } catch (...) {
      util::logf("EVENTS", "Spiegelung von {} fehlgeschlagen", name);
    }
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.sink) {
      sink = s.sink;
    } else {
      if (s.cleared) return;
      try {
        if (s.queue.size() >= kMaxQueued) {
          // Event 1001 pushes out event 1, so the newest 1000 remain.
          s.queue.pop_front();
          if (!s.overflow_logged) {
            s.overflow_logged = true;
            util::logf("EVENTS", "noch kein Fenster; die ältesten wartenden Ereignisse verworfen");
          }
        }
        // Copying can throw for lack of memory; the event is then lost, because emit promises not
        // to throw.
        s.queue.emplace_back(std::string(name), payload);
      } catch (...) {
      }
      return;
    }
  }
  deliver(*sink, std::string(name), payload);
}

}  // namespace velk::events
