/*
 * Finds time zones by name and settles which one counts as local, trying each source in turn until
 * one yields a zone. The override is shared by the whole process, and its mutex must be held for
 * each use.
 */
#include "util/time_zone.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <mutex>

namespace velk::util {
namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& zone_override() {
  static std::optional<std::string> name;
  return name;
}

}  // namespace

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* local_zone() {
  {
    std::lock_guard lock(override_mutex());
    if (zone_override()) {
      // An override with an unknown name falls through to TZ and the system's zone.
      if (auto* z = find_zone(*zone_override())) return z;
    }
  }
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (auto* z = find_zone(name)) return z;
  }
  try {
    if (auto* z = date::current_zone()) return z;
  } catch (...) {
  }
  return find_zone("Etc/UTC");
}

ScopedLocalZone::ScopedLocalZone(std::string name) {
  std::lock_guard lock(override_mutex());
  previous_ = zone_override();
  zone_override() = std::move(name);
}

ScopedLocalZone::~ScopedLocalZone() {
  std::lock_guard lock(override_mutex());
  // Restoring the earlier value lets nested overrides unwind, innermost first.
  zone_override() = previous_;
}

}  // namespace velk::util
