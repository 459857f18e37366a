#pragma once
// Package installs and upgrades inside the sandbox. All of them hold the lock file
// /var/lib/velk/apt.lock ("flock -o -w 1800"), so two never run apt-get at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/command.hpp"
#include "sandbox/security.hpp"

namespace velk::sandbox {

// The install script for the names (each single-quoted); run it as root with a limit of one's own.
std::string apt_script(const std::vector<std::string>& names);
// 1 to 30 entries "name[=version]": names of a-z, 0-9, "+-.:", not starting with "-"; versions of
// letters, digits and "+-.:~". Anything else (also non-ASCII) refuses the whole list.
bool valid_package_name(const std::vector<std::string>& entries);
// The entries of an install request: names separated by white space or "," ("git, curl").
std::vector<std::string> package_entries(std::string_view argument);
// The agents' package install: exit 2 for invalid names, 127 without a sandbox, else apt's result.
SandboxOutput install_packages(const SandboxHandle& sandbox, std::string_view argument);
// The upgrade script of `update_sandbox_programs`, and its result: the number of upgraded
// packages or the error text.
std::string upgrade_script();
std::expected<std::uint32_t, std::string> update_programs();
// The number of the first "UPGRADED <n>" line of the upgrade's output; 0 without one.
std::uint32_t upgraded_count(std::string_view output);

}  // namespace velk::sandbox
