#pragma once
// The self-update state the window sees (`updates`): one status record behind a plain lock. It
// starts "idle" with the running version and no offer; the updater fills it in as checks,
// downloads and installs go on, and pushes every change as "update-event".
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/args.hpp"

namespace velk::core {

struct UpdateInfo {
  std::string version;  // offered version
  std::string current;  // running version it was compared with
  std::string notes;
  std::string date;     // RFC 3339 UTC with +00:00, or empty
};

struct UpdateStatus {
  std::string state = "idle";  // idle, checking, available, none, error, downloading, installing
  std::string current = "1.2.10";
  std::optional<UpdateInfo> info;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string error;
  std::string checked_at;
};

// {"state", "current", "info", "downloaded", "total", "error", "checked_at"} in this order.
Value to_json(const UpdateStatus& status);

class UpdateManager {
 public:
  UpdateStatus status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  template <class F>
  void change(F&& f) {
    std::lock_guard lock(mutex_);
    f(status_);
  }

 private:
  mutable std::mutex mutex_;
  UpdateStatus status_;
};

}  // namespace velk::core
