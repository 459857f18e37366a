#pragma once
// Brings the confinement of the sandbox's browser and creative apps in line with the setting
// `confine_apps`: installs or refreshes the wrappers, switches confinement on or off, installs
// bubblewrap inside the sandbox when it is missing, and logs the outcome (nothing is returned).
#include <functional>
#include <string>

#include "sandbox/state.hpp"

namespace velk::confine {

// The process-wide copy of `confine_apps`.
bool confine_apps();
// Stores the setting; when a value had been set before and it changes, starts setup() in the
// background (the first setting at start does not count). True when a run was started.
bool apply_setting(const sandbox::SandboxHandle& sandbox, bool on);

// The run itself (blocking): the wrapper script as root (30 s), then bubblewrap when missing.
void setup(const sandbox::SandboxHandle& sandbox);

// The wrapper script comes with the sandbox desktop; until then the seam answers with no script,
// which installs nothing (the run then logs that confinement is not set up).
struct Seam {
  std::function<std::string(bool on)> script_text = [](bool) { return std::string(); };
};
void set_seam(Seam seam);

}  // namespace velk::confine
