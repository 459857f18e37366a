#pragma once
// The self-update state the window sees (`updates`): the status record behind a plain lock and
// the pending offer (the release the last successful check found) behind a lock of its own. The
// manager is a cheap handle: copies share the same state, so a background check may keep one.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updater/manifest.hpp"

namespace velk::updater {

struct UpdateInfo {
  std::string version;  // offered version
  std::string current;  // running version it was compared with
  std::string notes;
  std::string date;     // RFC 3339 UTC with +00:00, or empty
};

struct UpdateStatus {
  std::string state = "idle";  // idle, checking, available, none, error, downloading, installing
  std::string current;         // the running program's version
  std::optional<UpdateInfo> info;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string error;
  std::string checked_at;
};

// {"state", "current", "info", "downloaded", "total", "error", "checked_at"} in this order; info
// as {"version", "current", "notes", "date"} or null.
nlohmann::ordered_json status_to_json(const UpdateStatus& status);

class UpdateManager {
 public:
  // State "idle" with `current` set to util::version(), no offer.
  UpdateManager();

  // A copy of the status, taken under its lock.
  UpdateStatus status() const;
  // Changes the status under its lock; `f` gets the record by reference.
  template <class F>
  void change(F&& f) const {
    std::lock_guard lock(shared_->status_mutex);
    f(shared_->status);
  }
  // Changes the status and returns a copy taken under the same lock.
  template <class F>
  UpdateStatus change_and_copy(F&& f) const {
    std::lock_guard lock(shared_->status_mutex);
    f(shared_->status);
    return shared_->status;
  }

  // The pending offer: set by a check that found one, cleared by a check that found none.
  std::optional<Release> pending() const;
  void set_pending(std::optional<Release> offer) const;

  struct Shared {
    mutable std::mutex status_mutex;
    UpdateStatus status;
    mutable std::mutex offer_mutex;
    std::optional<Release> offer;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velk::updater
