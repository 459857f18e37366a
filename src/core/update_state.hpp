#pragma once
// The self-update state the window sees (`updates`), kept by the updater; the command bodies and
// the built-in status command reach it through the application state.
#include "core/args.hpp"
#include "updater/status.hpp"

namespace velk::core {

using updater::UpdateInfo;
using updater::UpdateManager;
using updater::UpdateStatus;

// {"state", "current", "info", "downloaded", "total", "error", "checked_at"} in this order.
inline Value to_json(const UpdateStatus& status) { return updater::status_to_json(status); }

}  // namespace velk::core
