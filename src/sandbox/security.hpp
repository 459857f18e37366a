#pragma once
// The report of the daily security update inside the sandbox: "DONE" or "LAST", the Unix time of
// the run, and optionally the updated package names on a third line.
#include <optional>
#include <string_view>

#include "sandbox/state.hpp"

namespace velk::sandbox {

std::optional<SecurityUpdates> security_update_check(std::string_view report);

}  // namespace velk::sandbox
