#pragma once
// Test support of the model client's tests: a recorder of emitted events, and (test_support.cpp)
// a global set-up that points every remote address at a closed loopback port, fixes the time zone
// and the interface language, and keeps the routing files in a temporary folder.
#include "events/events.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velk::llm_client::testing {

class EventLog {
 public:
  EventLog() {
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(name, payload);
    });
  }
  ~EventLog() { events::clear_sink(); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The payloads of "llm-event" with this kind, in order.
  std::vector<nlohmann::json> llm(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_)
      if (name == "llm-event" && payload.is_object() && payload.value("kind", std::string()) == kind)
        out.push_back(payload);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace velk::llm_client::testing
