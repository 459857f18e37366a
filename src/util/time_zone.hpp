#pragma once
// The computer's time zone for everything that places local times (calendar entries, heartbeat
// schedules): a test's override, else the TZ environment variable (a tz database name), else the
// system's zone, else UTC. Zones come from the date/tz library over tzdata.
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace velk::util {

// The local zone, looked up on every call (cheap).
const date::time_zone* local_zone();
// A zone by name ("Europe/Berlin"); nullptr for an unknown or empty name.
const date::time_zone* find_zone(std::string_view name);

// Makes `local_zone` answer this zone for the life of the object (tests).
class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(std::string name);
  ~ScopedLocalZone();
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace velk::util
