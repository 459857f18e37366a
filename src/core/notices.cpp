/*
 * Shows notices to the user, or logs them while no window callback is set; with notifications
 * switched off, neither happens.
 */
#include "core/notices.hpp"

#include "cloud_link/link.hpp"
#include "core/process_values.hpp"
#include "util/log.hpp"

namespace velk::core {

void notify_user(AppState& state, const std::string& title, const std::string& body) {
  if (!notifications_enabled()) return;
  if (state.show_notification) {
    state.show_notification(title, body);
  } else {
    util::logf("NOTIFY", "{}: {}", title, body);
  }
}

void bind_cloud_notices(AppState& state) {
  if (!state.cloud) return;
  // The callback keeps this bare address, so the state must not move or end before it.
  AppState* shared = &state;
  state.cloud->services.notify = [shared](const std::string& title, const std::string& body) {
    notify_user(*shared, title, body);
  };
}

}  // namespace velk::core
