#pragma once
// One session websocket to the cloud (/api/pc/ws) from connect to close, and the hand-over of a
// held task between this computer and the cloud.
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "cloud_link/link.hpp"
#include "cloud_link/messages.hpp"

namespace velk::cloud_link {

// Runs one session: connects with the bearer token, queues the hello, starts the catch-up and the
// pulses, then answers the cloud's messages and writes the queue until the cloud closes (success),
// the link is switched off or logged out (success), the program exits (success, after a close
// frame), or reading or writing fails (the failure's text). Failures before the session is up:
// "no token", "token", "not https: <address>", the websocket address error, the localised
// "cloud_unreachable" text.
std::expected<void, std::string> session_loop(const std::shared_ptr<CloudLink>& link, std::stop_token stop = {});

// Acts on one message of the cloud (the session calls it on its own thread).
void handle_message(const std::shared_ptr<CloudLink>& link, const Sender& sender, const ToPc& message);

// A lease: the epoch in effect becomes the lease's (stored when it changed); while a task is held,
// holder "pc" resumes it here and holder "cloud" with a newer epoch takes it over (the task here
// is cancelled). An equal or older epoch takes nothing over.
void handle_lease(CloudLink& link, std::uint64_t epoch, const std::string& holder);
// The task goes on here after a hold.
void resume_here(CloudLink& link);

}  // namespace velk::cloud_link
