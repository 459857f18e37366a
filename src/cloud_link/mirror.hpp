#pragma once
// The event mirror: what the window is sent also reaches a connected phone. Installed as the hook
// of events::emit; it only compares texts, checks lock-free throttles, raises a wake-up and queues
// a message, so emitting stays as fast as before.
#include <nlohmann/json.hpp>

#include <string_view>

#include "cloud_link/link.hpp"

namespace velk::cloud_link {

// "agent-event": always mirrored (a finished task wakes the session's sync, a step starts the
// chats-only sync at most once a minute); "desktop-event": only the input kinds; "code-event":
// all but the terminal's (an idle session wakes the sync at most every 30 s); nothing else.
void forward_app_event(CloudLink& link, std::string_view name, const nlohmann::json& payload);

}  // namespace velk::cloud_link
