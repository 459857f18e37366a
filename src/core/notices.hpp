#pragma once
// The desktop notices that background work sends (new models, a local model upgraded, the hosted
// plan's end, a phone waiting for a confirmation): each goes out only while the user's
// `notifications` switch is on, through the one notification facility the shell installs.
#include <string>

#include "core/app_state.hpp"

namespace velk::core {

// Shows the notice when the switch is on; without the shell's facility it is only logged.
void notify_user(AppState& state, const std::string& title, const std::string& body);

// Points the cloud link's notices at notify_user.
void bind_cloud_notices(AppState& state);

}  // namespace velk::core
