#pragma once
// A short look at what an agent command gets in the sandbox, for the diagnosis and the window:
// its user, home and working folder, whether the host's folders are writable, how many processes
// it sees, and how long the round trip took.
#include <nlohmann/json_fwd.hpp>

#include "sandbox/state.hpp"

namespace velk::sandbox {

// {"ok", "uid", "home", "workspace", "host_folders_writable", "processes", "hostname", "ms",
// "error"}; ok false with the error text when the command did not run.
nlohmann::ordered_json self_check(const SandboxHandle& sandbox);

}  // namespace velk::sandbox
