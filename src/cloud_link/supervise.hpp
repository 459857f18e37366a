#pragma once
// Whether and when a session runs, what happens between two sessions, and the tasks a live session
// keeps beside itself (the catch-up sync and the lead, the pulses, the syncs it starts), the
// settings upload and the account's background refresh.
#include <memory>
#include <stop_token>

#include "cloud_link/link.hpp"

namespace velk::cloud_link {

// The window exists: events may flow, and the three background loops start (once).
void start(const std::shared_ptr<CloudLink>& link);

// Logged out: waits (a login ends the wait). Logged in: refreshes the account; switched off: waits;
// else runs a session, then cleans up and backs off (2 s doubling to 120 s after failures; 2 s
// after a session that ended well).
void reconnect_loop(const std::shared_ptr<CloudLink>& link, std::stop_token stop);
// After every relevant settings change (and 1.5 s of calm): the settings push.
void settings_upload_loop(const std::shared_ptr<CloudLink>& link, std::stop_token stop);

// The catch-up sync (quiet retries on "cloud_busy" and "stale_epoch"), then the lead, the live
// home sync and at most one version check an hour.
void after_connect(const std::shared_ptr<CloudLink>& link, const Sender& sender, Cancel& cancel, std::stop_token stop);
// A pulse every 2 s with the epoch in effect; no acknowledgement for more than 4 s while leading
// holds a running task.
void pulse_watch(const std::shared_ptr<CloudLink>& link, const Sender& sender, Cancel& cancel, std::stop_token stop);
void delayed_sync(const std::shared_ptr<CloudLink>& link, const Sender& sender, std::stop_token stop);
void sync_if_leader(const std::shared_ptr<CloudLink>& link, const Sender& sender);
void resume_home_sync(CloudLink& link);

// The account record from GET /api/me into the status (and the plan into cloud.json); 401 logs
// out, 426 marks the version as too old.
void refresh_account(CloudLink& link);
void account_loop(const std::shared_ptr<CloudLink>& link, std::stop_token stop);

}  // namespace velk::cloud_link
