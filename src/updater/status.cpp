/*
 * Turns the status record into ordered JSON and guards the state that copies of the manager share.
 * The status and the pending offer have separate locks, so a change to both is not one step: a
 * reader may see the new status beside the old offer.
 */
#include "updater/status.hpp"

#include "util/version.hpp"

namespace velk::updater {

nlohmann::ordered_json status_to_json(const UpdateStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = s.state;
  out["current"] = s.current;
  // The "info" key is written either way, null without an offer, so the key set and order stay
  // fixed.
  if (s.info) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["version"] = s.info->version;
    info["current"] = s.info->current;
    info["notes"] = s.info->notes;
    info["date"] = s.info->date;
    out["info"] = std::move(info);
  } else {
    out["info"] = nullptr;
  }
  out["downloaded"] = s.downloaded;
  out["total"] = s.total;
  out["error"] = s.error;
  out["checked_at"] = s.checked_at;
  return out;
}

UpdateManager::UpdateManager() : shared_(std::make_shared<Shared>()) {
  shared_->status.current = std::string(util::version());
}

UpdateStatus UpdateManager::status() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status;
}

std::optional<Release> UpdateManager::pending() const {
  std::lock_guard lock(shared_->offer_mutex);
  return shared_->offer;
}

// Const because only the shared state changes, not the handle.
void UpdateManager::set_pending(std::optional<Release> offer) const {
  std::lock_guard lock(shared_->offer_mutex);
  shared_->offer = std::move(offer);
}

}  // namespace velk::updater
