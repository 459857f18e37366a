#pragma once
// The update check: asks the update server for its manifest and keeps the outcome in the manager
// ("available" with the offer, "none", or "error" with the user text), sending every change to
// the window.
#include <chrono>
#include <functional>
#include <stop_token>

#include "updater/environment.hpp"
#include "updater/status.hpp"

namespace velk::updater {

// Runs one check and returns the status after it; never fails. A check while another check, a
// download or an installation runs returns the status unchanged.
UpdateStatus check_update(const UpdateManager& manager, const Environment& env, std::stop_token stop = {});

// The start-up check: waits `delay` (ending early when `stop` fires), then runs one check when
// `auto_check` answers true and nothing has been checked, downloaded or installed yet.
void startup_check(const UpdateManager& manager, const Environment& env, const std::function<bool()>& auto_check,
                   std::chrono::milliseconds delay, std::stop_token stop);

}  // namespace velk::updater
